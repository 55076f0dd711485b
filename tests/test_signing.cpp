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
#include <tuple>
#include <vector>

#include "paths.h"
#include "platform/sha256.h"
#include "signing/build_manifest.h"
#include "signing/hashing_thread.h"
#include "signing/minisign.h"
#include "test_environment.h"
#include "update/install/install_manifest.h"
#include "update/signed_build.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using signing::BuildManifest;

// Bytes are read in binary mode because the signatures cover them exactly; newline translation on
// Windows would change a manifest and fail its check. A file that cannot be opened yields an empty
// string, so a missing fixture shows up as a parse or signature failure in the calling test.
std::string fixture(const std::string& name) {
  std::ifstream file(test::test_data() / "signing" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Gives the last line of a public key file, the form a key has when it is configured without its
// comment. Trailing line ends go first, since otherwise the last newline would be the one found
// and the result would be empty.
std::string key_line(const std::string& public_key_file) {
  std::string text = fixture(public_key_file);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // With no newline left, rfind gives npos and the + 1 wraps to 0, so a text of one line is
  // returned whole.
  return text.substr(text.rfind('\n') + 1);
}

// Hashes the pieces as one message, with one update for each piece. EXPECT is used because ASSERT
// needs a function that returns void; a failed digest becomes "", which equals no real digest.
std::string sha256_hex(const std::vector<std::string>& pieces) {
  auto hash = platform::Sha256::create();
  EXPECT_TRUE(hash);
  for (const auto& piece : pieces) hash->update(std::as_bytes(std::span(piece)));
  auto digest = hash->finish();
  EXPECT_TRUE(digest);
  return digest ? signing::digest_text(*digest) : "";
}

TEST(Sha256, MatchesThePublishedVectorsInAnySplit) {
  // An empty list means finish without a single update, which must still give the digest of the
  // empty message.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex({"a", "", "bc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  EXPECT_EQ(sha256_hex({million}), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The pieces are 1, 65535 and 934464 bytes. The first leaves SHA-256's 64-byte block partly
  // filled, the second completes it and ends at 65536, a block boundary, and the third is a whole
  // number of blocks. Carried-over bytes and direct blocks are thus both exercised.
  EXPECT_EQ(sha256_hex({million.substr(0, 1), million.substr(1, 65535), million.substr(65536)}),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(HashingThread, MakesEachDigestInTurnAcrossItsPieces) {
  std::string large(3 * (1 << 20) + 5, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  const std::vector<std::vector<std::string>> digests = {
      {}, {"abc"}, {large.substr(0, 7), large.substr(7)}, {"a", "bc"}};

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
  // A key may be configured as the bare base64 line or as the full text of the .pub file, comment
  // included; both have to give the same key.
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
  // In turn: nothing, a comment without a key, a key missing its first character, two keys,
  // characters outside base64, and a wrong algorithm. For the last, the third character holds the
  // low four bits of the second byte: Q is 010000 and gives 0x64, "d", while U is 010100 and gives
  // 0x65, "e".
  for (const std::string& text : {std::string(), std::string("untrusted comment: x\n"), line.substr(1),
                                  line + "\n" + line, std::string("RWQ") + line.substr(3, 50) + "!!!!",
                                  // "Ee" instead of "Ed": another algorithm.
                                  std::string("RWU") + line.substr(3)}) {
    EXPECT_FALSE(signing::parse_public_key(text)) << text;
  }
}

// One row of the table in SignedManifest. Rows vary the signature text, the accepted keys or the
// manifest bytes, so a refusal can be traced to the part that was varied.
struct SignatureCase {
  const char* name;
  std::string signature;
  // Each element is a key line or a whole key file, and a signature by one of them is enough.
  std::vector<std::string> keys;
  // Runs on a fresh copy of the manifest before it is verified, while the signature stays as it
  // was made.
  std::function<void(std::string&)> alter_manifest;
  std::optional<std::string> failure;  // the error's message; none when it verifies
};

std::string replace_line(std::string text, std::size_t index, const std::string& line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  const std::size_t end = text.find('\n', start);
  // If the line has no newline, end is npos; the count is then larger than what remains, and
  // replace stops at the end of the text.
  return text.replace(start, end - start, line);
}

// Counts lines as replace_line does and returns the line without its newline, so the result can be
// edited and put back.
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
      {"signature by another key",
       fixture("build.manifest.other.minisig"),
       {studio},
       unchanged,
       "the build's signature does not match the studio's key"},
      {"another key only", prehashed, {other}, unchanged, "the build's signature does not match the studio's key"},
      {"manifest with one byte changed",
       prehashed,
       {studio},
       [](std::string& m) { m[m.find("2.0")] = '3'; },
       "the build's manifest does not match its signature"},
      {"legacy, one byte changed",
       fixture("build.manifest.legacy.minisig"),
       {studio},
       [](std::string& m) { m.back() = ' '; },
       "the build's manifest does not match its signature"},
      {"trusted comment changed",
       replace_line(prehashed, 2, "trusted comment: version:9.9"),
       {studio},
       unchanged,
       "the trusted comment of the build's signature has been altered"},
      {"three lines",
       prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2)),
       {studio},
       unchanged,
       "the build's signature cannot be read: it has 3 lines, not 4"},
      {"signature line not base64",
       replace_line(prehashed, 1, "RUQ%%%%"),
       {studio},
       unchanged,
       "the build's signature cannot be read: the signature is not 74 bytes of base64"},
      // "RV" makes the first two bytes "ET".
      {"unknown algorithm",
       replace_line(prehashed, 1, "RV" + line_of(prehashed, 1).substr(2)),
       {studio},
       unchanged,
       "the build's signature cannot be read: its algorithm is neither ED nor Ed"},
      {"no trusted comment",
       replace_line(prehashed, 2, "comment: x"),
       {studio},
       unchanged,
       "the build's signature cannot be read: its third line is not a trusted comment"},
      {"malformed configured key",
       prehashed,
       {"RWQ"},
       unchanged,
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
      EXPECT_EQ(verified->build_number(), 20261216220000u);
      const signing::ManifestEntry* game = verified->find("Quillmoor.exe");
      ASSERT_NE(game, nullptr);
      EXPECT_EQ(game->size, 4u);
      EXPECT_EQ(game->kind, signing::EntryKind::File);
      EXPECT_TRUE(game->executable);
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().kind(), UpdateError::Kind::CustomError);
      EXPECT_EQ(verified.error().message(), *c.failure);
    }
  }
}

TEST(BuildManifestText, ReadsEachEntrysKindAndExecutableBit) {
  const std::string digest(64, 'a');
  auto parsed = BuildManifest::parse(R"({"format": 2, "version": "2.0", "build_number": 18446744073709551615,
      "archive": {"size": 10, "sha256": ")" +
                                     digest + R"("}, "entries": [
      {"name": "game", "kind": "file", "executable": true, "size": 1, "sha256": ")" +
                                     digest + R"("},
      {"name": "data/", "kind": "folder", "executable": false, "size": 0, "sha256": ")" +
                                     digest + R"("},
      {"name": "lib.so", "kind": "link", "executable": false, "size": 6, "sha256": ")" +
                                     digest + R"("}]})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->build_number(), 18446744073709551615u);
  const std::vector<std::tuple<std::string, signing::EntryKind, bool>> expected = {
      {"game", signing::EntryKind::File, true},
      {"data/", signing::EntryKind::Folder, false},
      {"lib.so", signing::EntryKind::Link, false}};
  ASSERT_EQ(parsed->entries().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parsed->entries()[i].name, std::get<0>(expected[i]));
    EXPECT_EQ(parsed->entries()[i].kind, std::get<1>(expected[i]));
    EXPECT_EQ(parsed->entries()[i].executable, std::get<2>(expected[i]));
  }
}

TEST(BuildManifestText, RefusesMalformedManifests) {
  const std::string digest(64, 'a');
  const std::string archive = R"("archive": {"size": 10, "sha256": ")" + std::string(64, 'b') + R"("})";
  const auto manifest = [&](const std::string& entries, const std::string& archive_digest = std::string(64, 'b')) {
    return R"({"format": 2, "version": "2.0", "build_number": 7, "archive": {"size": 10, "sha256": ")" +
           archive_digest + R"("}, "entries": [)" + entries + "]}";
  };
  const auto entry_of = [&](const std::string& kind, const std::string& executable) {
    return R"({"name": "a", "kind": )" + kind + R"(, "executable": )" + executable + R"(, "size": 1, "sha256": ")" +
           digest + R"("})";
  };
  const std::string entry = entry_of(R"("file")", "false");
  ASSERT_TRUE(BuildManifest::parse(manifest(entry)));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "it is not JSON"},
      {"[]", "it is not a JSON object"},
      {R"({"format": 3})", "its format 3 is not 2"},
      // Written before kinds and build numbers were signed.
      {R"({"format": 1, "version": "2.0", )" + archive + R"(, "entries": [{"name": "a", "size": 1, "sha256": ")" +
           digest + R"("}]})",
       "its format 1 is older than the format 2 this launcher reads; publish the build again with this launcher's "
       "scripts"},
      {manifest(entry + "," + entry), "it lists a twice"},
      {manifest(entry, std::string(64, 'B')), "the archive has a sha256 that is not 64 lower-case hex digits"},
      {manifest(R"({"name": "a", "kind": "file", "executable": false, "size": -1, "sha256": ")" + digest + R"("})"),
       "entry 0 has no size of the right type"},
      {manifest(R"({"kind": "file", "executable": false, "size": 1, "sha256": ")" + digest + R"("})"),
       "entry 0 has no name of the right type"},
      {manifest(R"({"name": "a", "kind": "file", "executable": false, "size": 1, "sha256": "abc"})"),
       "entry 0 has a sha256 that is not 64 lower-case hex digits"},
      {manifest(R"({"name": "a", "executable": false, "size": 1, "sha256": ")" + digest + R"("})"),
       "entry 0 has no kind of the right type"},
      {manifest(entry_of(R"("symlink")", "false")), "entry 0 has a kind that is not file, folder or link"},
      {manifest(entry_of(R"("file")", "1")), "entry 0 has no executable of the right type"},
      {manifest(entry_of(R"("folder")", "true")), "entry 0 is a folder marked executable"},
      {manifest(entry_of(R"("link")", "true")), "entry 0 is a link marked executable"},
      {R"({"format": 2, "archive": {}, "entries": []})", "the manifest has no version of the right type"},
      {R"({"format": 2, "version": "2.0", )" + archive + R"(, "entries": []})",
       "the manifest has no build_number of the right type"},
      {R"({"format": 2, "version": "2.0", "build_number": -1, )" + archive + R"(, "entries": []})",
       "the manifest has no build_number of the right type"},
      {R"({"format": 2, "version": "2.0", "build_number": "20261217", )" + archive + R"(, "entries": []})",
       "the manifest has no build_number of the right type"},
  };
  for (const auto& [text, why] : cases) {
    auto parsed = BuildManifest::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), why) << text;
  }
}

// Only a strictly smaller number is refused. An equal one passes, so the same build can be
// installed again, and with no recorded number there is nothing to compare, so even 0 passes.
TEST(BuildNumber, AnOlderBuildCannotReplaceTheInstalledOne) {
  struct Case {
    std::uint64_t offered;
    // An absent number differs from 0: against a recorded number the comparison is made, against
    // none it is skipped.
    std::optional<std::uint64_t> installed;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {20260101000000, 20261201000000,
       "the server offers build 20260101000000, older than the installed build 20261201000000"},
      {20261201000000, 20261201000000, std::nullopt},  // the same build again
      {20261201000001, 20261201000000, std::nullopt},
      {0, std::nullopt, std::nullopt},  // nothing recorded: a first install, or an unsigned build
      {0, 1, "the server offers build 0, older than the installed build 1"},
  };
  for (const auto& c : cases) {
    const auto checked = check_build_number(c.offered, c.installed);
    // Success becomes nullopt and failure its message, so one comparison covers both whether a
    // build is refused and why.
    EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error().message()), c.failure) << c.offered;
  }
}

TEST(SignedShape, TheManifestGivesKindAndExecutableBitsTheDirectoryMustAgreeOnTheKind) {
  const std::string digest(64, 'a');
  const auto entry = [&](const std::string& name, const std::string& kind, bool executable) {
    return R"({"name": ")" + name + R"(", "kind": ")" + kind + R"(", "executable": )" +
           (executable ? "true" : "false") + R"(, "size": 0, "sha256": ")" + digest + R"("})";
  };
  auto manifest = BuildManifest::parse(R"({"format": 2, "version": "2.0", "build_number": 1, "archive": {"size": 1,
      "sha256": ")" + digest + R"("}, "entries": [)" +
                                       entry("Quillmoor.exe", "file", true) + "," + entry("empty.cfg", "file", false) +
                                       "," + entry("data/", "folder", false) + "," + entry("lib.so", "link", false) +
                                       "]}");
  ASSERT_TRUE(manifest) << manifest.error();
  const ManifestEntryCheck check(*manifest);
  using zip::EntryKind;
  using zip::EntryShape;
  struct Case {
    const char* name;
    zip::EntryShape from_directory;
    std::optional<zip::EntryShape> shape;  // none: refused with `failure`
    std::string failure;
  };
  const Case cases[] = {
      {"Quillmoor.exe", {EntryKind::RegularFile, 0111}, zip::EntryShape{EntryKind::RegularFile, 0111}},
      // A server that cleared the game's executable bits does not keep it from starting.
      {"Quillmoor.exe", {EntryKind::RegularFile, 0}, zip::EntryShape{EntryKind::RegularFile, 0111}},
      {"Quillmoor.exe", {EntryKind::RegularFile, 0100}, zip::EntryShape{EntryKind::RegularFile, 0111}},
      // Nor can one make a data file executable.
      {"empty.cfg", {EntryKind::RegularFile, 0755}, zip::EntryShape{EntryKind::RegularFile, 0}},
      // A zero-byte file turned into a folder would be missing from the build.
      {"empty.cfg",
       {EntryKind::Folder, 0},
       std::nullopt,
       "the archive's entry empty.cfg is a folder, but its signed manifest lists a file"},
      {"empty.cfg",
       {EntryKind::SymbolicLink, 0},
       std::nullopt,
       "the archive's entry empty.cfg is a link, but its signed manifest lists a file"},
      {"data/", {EntryKind::Folder, 0}, zip::EntryShape{EntryKind::Folder, 0}},
      {"lib.so", {EntryKind::SymbolicLink, 0}, zip::EntryShape{EntryKind::SymbolicLink, 0}},
      {"lib.so",
       {EntryKind::RegularFile, 0755},
       std::nullopt,
       "the archive's entry lib.so is a file, but its signed manifest lists a link"},
      // Not listed: the directory's shape stands, and the entry is refused when it begins.
      {"extra.dll", {EntryKind::RegularFile, 0755}, zip::EntryShape{EntryKind::RegularFile, 0755}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as kind " + std::to_string(static_cast<int>(c.from_directory.kind)) +
                 ", bits " + std::to_string(c.from_directory.executable_bits));
    const auto shape = check.entry_shape(c.name, c.from_directory);
    if (c.shape) {
      ASSERT_TRUE(shape) << shape.error().message();
      EXPECT_EQ(shape->kind, c.shape->kind);
      EXPECT_EQ(shape->executable_bits, c.shape->executable_bits);
    } else {
      ASSERT_FALSE(shape);
      EXPECT_EQ(shape.error().kind(), UpdateError::Kind::CustomError);
      EXPECT_EQ(shape.error().message(), c.failure);
    }
  }
}

// Entries as the unpack reports them, against a manifest of "a/", "a/b.txt" and the empty "a/empty".
class EntryCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    check_.reset();
    if (!tree_.empty()) fs::remove_all(tree_);
    tree_ = test::make_scratch_folder("entry-check-");
    const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    auto parsed = BuildManifest::parse(R"({"format": 2, "version": "2.0", "build_number": 1,
        "archive": {"size": 1, "sha256": ")" +
                                       std::string(64, '0') + R"("},
        "entries": [{"name": "a/", "kind": "folder", "executable": false, "size": 0, "sha256": ")" +
                                       empty_digest + R"("},
                    {"name": "a/b.txt", "kind": "file", "executable": false, "size": 3,
                     "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                    {"name": "a/empty", "kind": "file", "executable": false, "size": 0, "sha256": ")" +
                                       empty_digest + R"("}]})");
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
    // A refused name returns before anything is written, so it leaves no trace in the tree.
    if (auto begun = check_->begin_entry(name); !begun) return begun;
    // No content means a folder, while an empty string means a file of zero bytes; the tests of
    // a/empty depend on that difference.
    if (content) {
      // Lets a test unpack a/b.txt without unpacking a/ first.
      fs::create_directories((tree_ / name).parent_path());
      // The temporary stream closes at the end of the statement, so the bytes are on disk before a
      // later check_tree looks at them.
      std::ofstream(tree_ / name, std::ios::binary) << *content;
      check_->content(std::as_bytes(std::span(*content)));
    } else {
      fs::create_directories(tree_ / name);
    }
    // begin_entry takes just the name and content's outcome is not looked at here, so a wrong size
    // is reported by this call.
    return check_->end_entry();
  }

  // Success gives "", so a test that expects a message fails plainly when nothing was refused.
  std::string failure(const Expected<void, UpdateError>& outcome) { return outcome ? "" : outcome.error().message(); }

  // The manifest's three entries, written as the unpack writes them.
  void unpack_all() {
    // ASSERT inside a helper leaves the helper only; the calling test goes on after a failure
    // here.
    ASSERT_TRUE(unpack("a/", std::nullopt));
    ASSERT_TRUE(unpack("a/b.txt", "abc"));
    ASSERT_TRUE(unpack("a/empty", ""));
  }

  fs::path tree_;
  std::optional<BuildManifest> manifest_;
  // Declared after manifest_, so it is also destroyed before it.
  std::optional<ManifestEntryCheck> check_;
};

TEST_F(EntryCheck, AcceptsTheManifestsEntriesAndRecordsTheirDigests) {
  unpack_all();
  // The tree check comes before verified() is read, since digests are still being made while
  // entries are unpacked.
  EXPECT_TRUE(check_->check_tree(tree_));
  ASSERT_EQ(check_->verified().size(), 3u);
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
  EXPECT_EQ(
      failure(unpack(std::string(install::kInstallManifestName), "{}")),
      "the archive holds " + std::string(install::kInstallManifestName) + ", a name the launcher keeps for itself");
}

TEST_F(EntryCheck, TreeMustHoldExactlyTheManifestsEntries) {
  ASSERT_TRUE(unpack("a/", std::nullopt));
  EXPECT_EQ(failure(check_->check_tree(tree_)), "the archive lacks a/b.txt, which its signed manifest lists");
  ASSERT_TRUE(unpack("a/b.txt", "abc"));
  ASSERT_TRUE(unpack("a/empty", ""));
  std::ofstream(tree_ / "a" / "extra.dll") << "x";
  EXPECT_EQ(failure(check_->check_tree(tree_)),
            "the unpacked build holds a/extra.dll, which its signed manifest does not list");
}

// Every entry's digest matched as it was written; what lies in the tree at the
// end must still be those files, of their sizes, and the folders.
TEST_F(EntryCheck, TreeHoldsEachListedFileAsAFileOfItsSize) {
  const auto write = [](const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree)> alter;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"file removed", [](const fs::path& tree) { fs::remove(tree / "a" / "b.txt"); },
       "the unpacked build lacks a/b.txt, which its signed manifest lists"},
      {"file cut short", [](const fs::path& tree) { fs::resize_file(tree / "a" / "b.txt", 2); },
       "the unpacked build's a/b.txt holds 2 bytes, not the 3 its signed manifest lists"},
      {"file grown", [&](const fs::path& tree) { write(tree / "a" / "b.txt", "abcd"); },
       "the unpacked build's a/b.txt holds 4 bytes, not the 3 its signed manifest lists"},
      {"empty file removed", [](const fs::path& tree) { fs::remove(tree / "a" / "empty"); },
       "the unpacked build lacks a/empty, which its signed manifest lists"},
      {"folder in place of the empty file",
       [](const fs::path& tree) {
         fs::remove(tree / "a" / "empty");
         fs::create_directory(tree / "a" / "empty");
       },
       "the unpacked build's a/empty is not a file, as its signed manifest lists it"},
#ifndef _WIN32
      {"link to a file of the same content",
       [&](const fs::path& tree) {
         write(tree.parent_path() / (tree.filename().string() + "-outside"), "abc");
         fs::remove(tree / "a" / "b.txt");
         fs::create_symlink(tree.parent_path() / (tree.filename().string() + "-outside"), tree / "a" / "b.txt");
       },
       "the unpacked build's a/b.txt is not a file, as its signed manifest lists it"},
#endif
      {"file in place of the folder",
       [&](const fs::path& tree) {
         fs::remove_all(tree / "a");
         write(tree / "a", "");
       },
       "the unpacked build's a/ is not a folder, as its signed manifest lists it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    unpack_all();
    c.alter(tree_);
    EXPECT_EQ(failure(check_->check_tree(tree_)), c.failure);
    fs::remove(tree_.parent_path() / (tree_.filename().string() + "-outside"));
  }

  // A zero-byte file that the unpack took for a folder is missing from the build.
  SetUp();
  ASSERT_TRUE(unpack("a/", std::nullopt));
  ASSERT_TRUE(unpack("a/b.txt", "abc"));
  ASSERT_TRUE(unpack("a/empty", std::nullopt));
  EXPECT_EQ(failure(check_->check_tree(tree_)),
            "the unpacked build's a/empty is not a file, as its signed manifest lists it");
}

// Two names that land at one place would share one file, whichever came last.
TEST(EntryCheckPlaces, RefusesTwoListedNamesAtOnePlace) {
  const fs::path tree = test::make_scratch_folder("entry-places-");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  auto manifest = BuildManifest::parse(R"({"format": 2, "version": "2.0", "build_number": 1,
      "archive": {"size": 1, "sha256": ")" +
                                       std::string(64, '0') + R"("}, "entries": [
      {"name": "a/b", "kind": "file", "executable": false, "size": 3, "sha256": ")" +
                                       digest + R"("},
      {"name": "a\\b", "kind": "file", "executable": false, "size": 3, "sha256": ")" +
                                       digest + R"("}]})");
  ASSERT_TRUE(manifest) << manifest.error();
  {
    ManifestEntryCheck check(*manifest);
    fs::create_directories(tree / "a");
    for (const std::string name : {"a/b", "a\\b"}) {
      ASSERT_TRUE(check.begin_entry(name));
      std::ofstream(tree / "a" / "b", std::ios::binary) << "abc";
      check.content(std::as_bytes(std::span(std::string_view("abc"))));
      ASSERT_TRUE(check.end_entry());
    }
    const auto checked = check.check_tree(tree);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "the build's signed manifest lists a/b and a\\b at one place, a/b");
  }
  fs::remove_all(tree);
}

TEST(InstallManifestFile, KeepsEveryEntrysDigest) {
  const fs::path tree = test::make_scratch_folder("install-manifest-");
  auto digest = signing::digest_from_text("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(digest);
  const install::InstallManifest written{
      "2.0 \"beta\"", {{"a/", 0, {}}, {"a/b \u00e9.txt", 3, *digest}}, {}, 20261217093000};
  ASSERT_FALSE(install::write_install_manifest(tree, written));
  auto read = install::read_install_manifest(tree);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, written.version);
  EXPECT_EQ(read->build_number, 20261217093000u);
  ASSERT_EQ(read->entries.size(), 2u);
  EXPECT_EQ(read->entries[1].name, written.entries[1].name);
  EXPECT_EQ(read->entries[1].size, 3u);
  EXPECT_EQ(read->entries[1].sha256, *digest);

  // An unsigned build has no number.
  ASSERT_FALSE(install::write_install_manifest(tree, {"2.1", {}, {}, std::nullopt}));
  read = install::read_install_manifest(tree);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->build_number, std::nullopt);

  for (const char* damaged : {R"({"format": 1, "version": "2.0", "entries": [{"name": 1}]})",
                              R"({"format": 1, "version": "2.0", "entries": [], "build_number": -3})",
                              R"({"format": 1, "version": "2.0", "entries": [], "build_number": "20261217"})"}) {
    std::ofstream(tree / std::string(install::kInstallManifestName)) << damaged;
    EXPECT_FALSE(install::read_install_manifest(tree)) << damaged;
  }
  fs::remove_all(tree);
  EXPECT_FALSE(install::read_install_manifest(tree));
}

}  // namespace
}  // namespace quillmoor
