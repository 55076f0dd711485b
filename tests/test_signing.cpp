// The signature, manifest and hashing checks of signed builds, without a
// network: minisign's formats against signatures the minisign tool made
// (tests/data/signing), SHA-256 against published vectors, the entry check
// against a real unpack folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "paths.h"
#include "platform/sha256.h"
#include "signing/build_manifest.h"
#include "signing/hashing_thread.h"
#include "signing/minisign.h"
#include "test_environment.h"
#include "update/install_manifest.h"
#include "update/signed_build.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using signing::BuildManifest;

std::string fixture(const std::string& name) {
  std::ifstream file(test::test_data() / "signing" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string key_line(const std::string& public_key_file) {
  std::string text = fixture(public_key_file);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

std::string sha256_hex(const std::vector<std::string>& pieces) {
  auto hash = platform::Sha256::create();
  EXPECT_TRUE(hash);
  for (const auto& piece : pieces) hash->update(std::as_bytes(std::span(piece)));
  auto digest = hash->finish();
  EXPECT_TRUE(digest);
  return digest ? signing::digest_text(*digest) : "";
}

TEST(Sha256, MatchesThePublishedVectorsInAnySplit) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex({"a", "", "bc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  EXPECT_EQ(sha256_hex({million}), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(sha256_hex({million.substr(0, 1), million.substr(1, 65535), million.substr(65536)}),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(HashingThread, MakesEachDigestInTurnAcrossItsPieces) {
  std::string large(3 * (1 << 20) + 5, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  const std::vector<std::vector<std::string>> digests = {{}, {"abc"}, {large.substr(0, 7), large.substr(7)}, {"a", "bc"}};

  std::vector<std::string> made;
  {
    signing::HashingThread hashing;
    for (const auto& pieces : digests) {
      for (const auto& piece : pieces) hashing.add(std::as_bytes(std::span(piece)));
      hashing.finish([&made](const Expected<platform::Sha256Digest, std::error_code>& digest) {
        made.push_back(digest ? signing::digest_text(*digest) : "failed");
      });
    }
    hashing.wait_until_done();
  }
  std::vector<std::string> expected;
  for (const auto& pieces : digests) expected.push_back(sha256_hex(pieces));
  EXPECT_EQ(made, expected);
}

TEST(MinisignKey, ReadsTheKeyLineOrTheWholeFile) {
  auto from_line = signing::parse_public_key(key_line("studio.pub"));
  auto from_file = signing::parse_public_key(fixture("studio.pub"));
  ASSERT_TRUE(from_line) << from_line.error();
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_line->key, from_file->key);
  // The file's comment names the key id as minisign prints it.
  EXPECT_NE(fixture("studio.pub").find(signing::key_id_text(from_line->key_id)), std::string::npos);
}

TEST(MinisignKey, RefusesWhatIsNotAKey) {
  const std::string line = key_line("studio.pub");
  for (const std::string& text : {std::string(), std::string("untrusted comment: x\n"), line.substr(1),
                                  line + "\n" + line, std::string("RWQ") + line.substr(3, 50) + "!!!!",
                                  // "Ee" instead of "Ed": another algorithm.
                                  std::string("RWU") + line.substr(3)}) {
    EXPECT_FALSE(signing::parse_public_key(text)) << text;
  }
}

struct SignatureCase {
  const char* name;
  std::string signature;
  std::vector<std::string> keys;
  std::function<void(std::string&)> alter_manifest;
  std::optional<std::string> failure;  // the error's message; none when it verifies
};

std::string replace_line(std::string text, std::size_t index, const std::string& line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  const std::size_t end = text.find('\n', start);
  return text.replace(start, end - start, line);
}

std::string line_of(const std::string& text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(SignedManifest, VerifiesOnlyWhatTheStudiosKeySigned) {
  const std::string studio = key_line("studio.pub");
  const std::string other = key_line("other.pub");
  const std::string prehashed = fixture("build.manifest.minisig");
  const auto unchanged = [](std::string&) {};
  const std::vector<SignatureCase> cases = {
      {"prehashed signature", prehashed, {studio}, unchanged, std::nullopt},
      {"legacy signature", fixture("build.manifest.legacy.minisig"), {studio}, unchanged, std::nullopt},
      {"second key of two", prehashed, {other, studio}, unchanged, std::nullopt},
      {"whole public key file", prehashed, {fixture("studio.pub")}, unchanged, std::nullopt},
      {"signature by another key", fixture("build.manifest.other.minisig"), {studio}, unchanged,
       "the build's signature does not match the studio's key"},
      {"another key only", prehashed, {other}, unchanged, "the build's signature does not match the studio's key"},
      {"manifest with one byte changed", prehashed, {studio}, [](std::string& m) { m[m.find("2.0")] = '3'; },
       "the build's manifest does not match its signature"},
      {"legacy, one byte changed", fixture("build.manifest.legacy.minisig"), {studio},
       [](std::string& m) { m.back() = ' '; }, "the build's manifest does not match its signature"},
      {"trusted comment changed", replace_line(prehashed, 2, "trusted comment: version:9.9"), {studio}, unchanged,
       "the trusted comment of the build's signature has been altered"},
      {"three lines", prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2)), {studio}, unchanged,
       "the build's signature cannot be read: it has 3 lines, not 4"},
      {"signature line not base64", replace_line(prehashed, 1, "RUQ%%%%"), {studio}, unchanged,
       "the build's signature cannot be read: the signature is not 74 bytes of base64"},
      // "RV" makes the first two bytes "ET".
      {"unknown algorithm", replace_line(prehashed, 1, "RV" + line_of(prehashed, 1).substr(2)), {studio},
       unchanged, "the build's signature cannot be read: its algorithm is neither ED nor Ed"},
      {"no trusted comment", replace_line(prehashed, 2, "comment: x"), {studio}, unchanged,
       "the build's signature cannot be read: its third line is not a trusted comment"},
      {"malformed configured key", prehashed, {"RWQ"}, unchanged,
       "the studio's public key cannot be read: the public key is not 42 bytes of base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string manifest = fixture("build.manifest");
    c.alter_manifest(manifest);
    auto verified = verify_signed_manifest(manifest, c.signature, c.keys);
    if (!c.failure) {
      ASSERT_TRUE(verified) << verified.error().message();
      EXPECT_EQ(verified->version(), "2.0");
      ASSERT_NE(verified->find("Quillmoor.exe"), nullptr);
      EXPECT_EQ(verified->find("Quillmoor.exe")->size, 4u);
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().kind(), UpdateError::Kind::CustomError);
      EXPECT_EQ(verified.error().message(), *c.failure);
    }
  }
}

TEST(BuildManifestText, RefusesMalformedManifests) {
  const std::string digest(64, 'a');
  const auto manifest = [&](const std::string& entries, const std::string& archive_digest = std::string(64, 'b')) {
    return R"({"format": 1, "version": "2.0", "archive": {"size": 10, "sha256": ")" + archive_digest +
           R"("}, "entries": [)" + entries + "]}";
  };
  const std::string entry = R"({"name": "a", "size": 1, "sha256": ")" + digest + R"("})";
  ASSERT_TRUE(BuildManifest::parse(manifest(entry)));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "it is not JSON"},
      {"[]", "it is not a JSON object"},
      {R"({"format": 2})", "its format 2 is not 1"},
      {manifest(entry + "," + entry), "it lists a twice"},
      {manifest(entry, std::string(64, 'B')), "the archive has a sha256 that is not 64 lower-case hex digits"},
      {manifest(R"({"name": "a", "size": -1, "sha256": ")" + digest + R"("})"),
       "entry 0 has no size of the right type"},
      {manifest(R"({"size": 1, "sha256": ")" + digest + R"("})"), "entry 0 has no name of the right type"},
      {manifest(R"({"name": "a", "size": 1, "sha256": "abc"})"),
       "entry 0 has a sha256 that is not 64 lower-case hex digits"},
      {R"({"format": 1, "archive": {}, "entries": []})", "the manifest has no version of the right type"},
  };
  for (const auto& [text, why] : cases) {
    auto parsed = BuildManifest::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), why) << text;
  }
}

// Entries as the unpack reports them, against a manifest of "a/" and "a/b.txt".
class EntryCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    check_.reset();
    if (!tree_.empty()) fs::remove_all(tree_);
    tree_ = test::make_scratch_folder("entry-check-");
    auto parsed = BuildManifest::parse(R"({"format": 1, "version": "2.0",
        "archive": {"size": 1, "sha256": ")" + std::string(64, '0') + R"("},
        "entries": [{"name": "a/", "size": 0, "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                    {"name": "a/b.txt", "size": 3, "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}]})");
    ASSERT_TRUE(parsed) << parsed.error();
    check_.reset();
    manifest_.emplace(std::move(*parsed));
    check_.emplace(*manifest_);
  }
  void TearDown() override {
    check_.reset();
    fs::remove_all(tree_);
  }

  // One entry through the check, written to the tree as the unpack would.
  Expected<void, UpdateError> unpack(const std::string& name, const std::optional<std::string>& content) {
    if (auto begun = check_->begin_entry(name); !begun) return begun;
    if (content) {
      fs::create_directories((tree_ / name).parent_path());
      std::ofstream(tree_ / name, std::ios::binary) << *content;
      check_->content(std::as_bytes(std::span(*content)));
    } else {
      fs::create_directories(tree_ / name);
    }
    return check_->end_entry();
  }

  std::string failure(const Expected<void, UpdateError>& outcome) { return outcome ? "" : outcome.error().message(); }

  fs::path tree_;
  std::optional<BuildManifest> manifest_;
  std::optional<ManifestEntryCheck> check_;
};

TEST_F(EntryCheck, AcceptsTheManifestsEntriesAndRecordsTheirDigests) {
  ASSERT_TRUE(unpack("a/", std::nullopt));
  ASSERT_TRUE(unpack("a/b.txt", "abc"));
  EXPECT_TRUE(check_->check_tree(tree_));
  ASSERT_EQ(check_->verified().size(), 2u);
  EXPECT_EQ(signing::digest_text(check_->verified()[1].sha256), signing::digest_text(manifest_->entries()[1].sha256));
}

TEST_F(EntryCheck, RefusesEntriesTheManifestDoesNotSign) {
  // A digest is made beside the unpack; the tree check reports the difference.
  ASSERT_TRUE(unpack("a/", std::nullopt));
  ASSERT_TRUE(unpack("a/b.txt", "abd"));
  EXPECT_EQ(failure(check_->check_tree(tree_)), "the archive's entry a/b.txt does not match its signed manifest");
  SetUp();
  EXPECT_EQ(failure(unpack("a/b.txt", "abcd")), "the archive's entry a/b.txt does not match its signed manifest");
  SetUp();
  EXPECT_EQ(failure(unpack("a/c.txt", "abc")), "the archive holds a/c.txt, which its signed manifest does not list");
  SetUp();
  ASSERT_TRUE(unpack("a/b.txt", "abc"));
  EXPECT_EQ(failure(unpack("a/b.txt", "abc")), "the archive holds a/b.txt twice");
  SetUp();
  EXPECT_EQ(failure(unpack(std::string(kInstallManifestName), "{}")),
            "the archive holds " + std::string(kInstallManifestName) + ", a name the launcher keeps for itself");
}

TEST_F(EntryCheck, TreeMustHoldExactlyTheManifestsEntries) {
  ASSERT_TRUE(unpack("a/", std::nullopt));
  EXPECT_EQ(failure(check_->check_tree(tree_)), "the archive lacks a/b.txt, which its signed manifest lists");
  ASSERT_TRUE(unpack("a/b.txt", "abc"));
  std::ofstream(tree_ / "a" / "extra.dll") << "x";
  EXPECT_EQ(failure(check_->check_tree(tree_)), "the unpacked build holds a/extra.dll, which its signed manifest does not list");
}

TEST(InstallManifestFile, KeepsEveryEntrysDigest) {
  const fs::path tree = test::make_scratch_folder("install-manifest-");
  auto digest = signing::digest_from_text("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(digest);
  const InstallManifest written{"2.0 \"beta\"", {{"a/", 0, {}}, {"a/b \u00e9.txt", 3, *digest}}};
  ASSERT_FALSE(write_install_manifest(tree, written));
  auto read = read_install_manifest(tree);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, written.version);
  ASSERT_EQ(read->entries.size(), 2u);
  EXPECT_EQ(read->entries[1].name, written.entries[1].name);
  EXPECT_EQ(read->entries[1].size, 3u);
  EXPECT_EQ(read->entries[1].sha256, *digest);

  std::ofstream(tree / std::string(kInstallManifestName)) << R"({"format": 1, "version": "2.0", "entries": [{"name": 1}]})";
  EXPECT_FALSE(read_install_manifest(tree));
  fs::remove_all(tree);
  EXPECT_FALSE(read_install_manifest(tree));
}

}  // namespace
}  // namespace quillmoor
