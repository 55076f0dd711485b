// Updates of entries published in content-defined chunks: only the chunks the
// installed build lacks are fetched, from the real test server (and, on every
// system, from an archive at hand), and every fault of the index falls back to
// the whole entry.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <span>
#include <sstream>

#include "chunked_zip.h"
#include "engine_support.h"
#include "file_contents.h"
#include "quillmoor/event_channel.h"
#include "quillmoor/locations.h"
#include "quillmoor/pipeline.h"
#include "quillmoor/runtime.h"
#include "quillmoor/settings.h"
#include "quillmoor/signal.h"
#include "test_server.h"
#include "update/sources/range/local_archive.h"
#include "update/sources/range/range_update.h"
#include "update/zip/chunk_index.h"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EngineFolders;
using test::LogCapture;

const auto* const kFolders = ::testing::AddGlobalTestEnvironment(new EngineFolders);

constexpr std::size_t kPackSize = 6 << 20;

// Text-like content that deflate shrinks but that never repeats: words drawn from a seeded generator.
std::string pack_content(std::uint32_t seed, std::size_t size) {
  static const char* const kWords[] = {"moor ", "quill ", "fen ", "heron ", "mist ", "peat ", "reed ", "lantern\n"};
  std::string text;
  text.reserve(size + 16);
  std::uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
  while (text.size() < size) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    text += kWords[(state >> 33) % 8];
    text += std::to_string((state >> 40) % 100000);
  }
  text.resize(size);
  return text;
}

// A few scattered changes and an insertion in a large pack.
std::string changed(std::string content) {
  for (std::size_t at : {std::size_t{700000}, std::size_t{3000000}, std::size_t{5500000}})
    content.replace(at, 4096, std::string(4096, 'x'));
  content.insert(2000000, pack_content(99, 20000));
  return content;
}

// The update over an archive at hand, with its chunk index given.
struct LocalUpdate {
  std::uint64_t bytes_read = 0;
  std::string outcome;
};
LocalUpdate update_from_archive(const std::string& archive, const std::string& index, const std::string& version) {
  sources::range::LocalArchive local(std::as_bytes(std::span(archive.data(), archive.size())),
                                     "the archive " + version);
  auto channel = make_event_channel();
  Signal stop = make_signal();
  http::RetryBudget budget(0ms);
  const fs::path build_folder = *locations::BUILD_FOLDER();
  const fs::path version_file = *locations::VERSION_FILE();
  const sources::range::ChunkIndexText chunk_index = [&](const sources::range::Plan&) {
    return Expected<std::optional<std::string>, UpdateError>(index);
  };
  auto outcome = sources::range::update_from_source(
      local, {}, channel.sender, stop.sender,
      {build_folder, version_file, version, nullptr, {}, budget, false, nullptr, chunk_index});
  LocalUpdate result{local.bytes_received(), "Complete"};
  if (!outcome)
    result.outcome = outcome.error().message();
  else if (*outcome)
    result.outcome = "fallback: " + (*outcome)->reason;
  return result;
}

std::pair<std::string, std::string> chunked_archive(const std::string& pack) {
  std::vector<publish::SourceEntry> entries;
  entries.push_back({"Quillmoor.exe", {}, "#!/bin/sh\nexit 0\n", false, 0100755});
  entries.push_back({"Data/pack.bin", {}, pack, false, 0100644});
  std::ostringstream out;
  auto written = publish::write_chunked_zip(entries, out);
  EXPECT_TRUE(written.has_value());
  return {out.str(), zip::chunk_index_text(written->index)};
}

TEST(ChunkedLocalUpdate, FetchesOnlyTheChunksThatChanged) {
  EngineFolders::clear();
  LogCapture::instance().clear();
  const std::string old_pack = pack_content(7, kPackSize);
  const auto [old_archive, old_index] = chunked_archive(old_pack);
  ASSERT_EQ(update_from_archive(old_archive, old_index, "1.0").outcome, "Complete");
  const std::string new_pack = changed(old_pack);
  const auto [new_archive, new_index] = chunked_archive(new_pack);
  const LocalUpdate update = update_from_archive(new_archive, new_index, "2.0");
  ASSERT_EQ(update.outcome, "Complete");
  EXPECT_EQ(test::read_file(*locations::BUILD_FOLDER() / "Data/pack.bin"), new_pack);
  EXPECT_LT(update.bytes_read, new_archive.size() / 5) << update.bytes_read;
  bool from_chunks = false;
  for (const auto& line : LogCapture::instance().texts("core"))
    from_chunks = from_chunks || line.find("\"Data/pack.bin\" from chunks") != std::string::npos;
  EXPECT_TRUE(from_chunks);
}

#ifndef _WIN32  // the test server runs on Linux
using test::TestServer;

struct Published {
  std::string archive;
  zip::ChunkIndex index;
};

class ChunkedUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served_ = new fs::path(EngineFolders::root() / "chunked-served");
    fs::create_directories(*served_);
    server_ = new TestServer(TestServer::Options{*served_, {}});
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(*served_);
    delete served_;
  }
  void SetUp() override {
    EngineFolders::clear();
    LogCapture::instance().clear();
  }

  // The build of the game and `files` ({name, content}), its archive and index served for `version`.
  static Published publish(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files,
                           const std::function<void(std::string&)>& damage_index = {}) {
    std::vector<publish::SourceEntry> entries;
    entries.push_back({"Quillmoor.exe", {}, "#!/bin/sh\nexit 0\n", false, 0100755});
    for (const auto& [name, content] : files) entries.push_back({name, {}, content, false, 0100644});
    std::ostringstream out;
    auto written = publish::write_chunked_zip(entries, out);
    EXPECT_TRUE(written.has_value());
    std::ofstream(*served_ / (version + ".zip"), std::ios::binary) << out.str();
    std::string index = zip::chunk_index_text(written->index);
    if (damage_index) damage_index(index);
    std::ofstream(*served_ / (version + ".zip.chunks"), std::ios::binary) << index;
    return {out.str(), written->index};
  }

  static std::vector<UpdateEvent> run(const std::string& version,
                                      const std::function<void(test::CancelSwitch&)>& during = {}) {
    Settings settings = default_settings();
    settings.current_version_url = *url::Url::parse(server_->url("/version?body=" + version));
    settings.download_version_location_format = server_->url("/files/%VERSION%.zip");
    UpdateOptions options;
    options.network.idle_timeout = 2s;
    Runtime runtime(2);
    test::CancelSwitch cancel;
    EventReceiver receiver = start_update(runtime, settings, cancel.awaitable(), options);
    if (during) during(cancel);
    auto events = test::collect_events(receiver, 60s);
    runtime.shutdown();
    return events;
  }
  static std::string outcome(const std::vector<UpdateEvent>& events) {
    return events.empty() ? "no event" : debug_text(events.back());
  }
  static std::string installed(const std::string& name) { return test::read_file(*locations::BUILD_FOLDER() / name); }
  static bool logged(std::string_view part) {
    for (const auto& line : LogCapture::instance().texts("core"))
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  static std::uint64_t stored_bytes_of_chunks(const zip::ChunkIndex& index) {
    std::uint64_t bytes = 0;
    for (const auto& entry : index.entries) bytes += entry.compressed_size;
    return bytes;
  }

  static fs::path* served_;
  static TestServer* server_;
};
fs::path* ChunkedUpdate::served_ = nullptr;
TestServer* ChunkedUpdate::server_ = nullptr;

TEST_F(ChunkedUpdate, FetchesOnlyTheChunksThatChanged) {
  const std::string old_pack = pack_content(1, kPackSize);
  publish("1.0", {{"Data/pack.bin", old_pack}});
  ASSERT_EQ(outcome(run("1.0")), "Complete");
  const std::string new_pack = changed(old_pack);
  const Published published = publish("2.0", {{"Data/pack.bin", new_pack}});
  LogCapture::instance().clear();
  const std::uint64_t before = server_->bytes_sent();
  ASSERT_EQ(outcome(run("2.0")), "Complete");
  EXPECT_EQ(installed("Data/pack.bin"), new_pack);
  const std::uint64_t fetched = server_->bytes_sent() - before;
  EXPECT_LT(fetched, stored_bytes_of_chunks(published.index) / 5) << fetched;
  EXPECT_TRUE(logged("\"Data/pack.bin\" from chunks"));
}

TEST_F(ChunkedUpdate, ChunksComeFromAnyInstalledFile) {
  const std::string pack = pack_content(2, kPackSize);
  publish("1.0", {{"Data/a.bin", pack}});
  ASSERT_EQ(outcome(run("1.0")), "Complete");
  // A new file made mostly of the old one's content.
  const std::string derived = "a new head" + pack.substr(0, kPackSize - 300000);
  const Published published = publish("2.0", {{"Data/a.bin", pack}, {"Data/b.bin", derived}});
  const std::uint64_t before = server_->bytes_sent();
  ASSERT_EQ(outcome(run("2.0")), "Complete");
  EXPECT_EQ(installed("Data/b.bin"), derived);
  EXPECT_LT(server_->bytes_sent() - before, stored_bytes_of_chunks(published.index) / 10);
}

// A pack damaged in place is mended by the chunks it lost alone.
TEST_F(ChunkedUpdate, ADamagedPackIsHealedChunkByChunk) {
  const std::string pack = pack_content(8, kPackSize);
  const Published published = publish("1.0", {{"Data/pack.bin", pack}});
  ASSERT_EQ(outcome(run("1.0")), "Complete");
  {
    std::fstream installed_pack(*locations::BUILD_FOLDER() / "Data/pack.bin",
                                std::ios::in | std::ios::out | std::ios::binary);
    installed_pack.seekp(3 << 20);
    installed_pack.write(std::string(4096, '#').data(), 4096);
  }
  LogCapture::instance().clear();
  const std::uint64_t before = server_->bytes_sent();
  ASSERT_EQ(outcome(run("1.0")), "Complete");
  EXPECT_EQ(installed("Data/pack.bin"), pack);
  EXPECT_LT(server_->bytes_sent() - before, stored_bytes_of_chunks(published.index) / 5);
  EXPECT_TRUE(logged("\"Data/pack.bin\" from chunks"));
}

// Each fault of the index is refused with its reason logged, and the entry comes whole.
TEST_F(ChunkedUpdate, ADamagedIndexFallsBackToTheWholeEntry) {
  struct Case {
    const char* name;
    std::function<void(zip::ChunkIndex&)> damage;
    const char* logged;
  };
  const auto middle = [](zip::ChunkIndex& index) -> std::vector<zip::Chunk>& { return index.entries.at(0).chunks; };
  const std::vector<Case> cases = {
      {"overlapping chunks", [&](zip::ChunkIndex& i) { middle(i)[5].offset -= 1; }, "overlap"},
      {"a gap", [&](zip::ChunkIndex& i) { middle(i)[5].stored_offset += 1; }, "leave a gap"},
      {"outside the entry",
       [&](zip::ChunkIndex& i) {
         auto& chunks = middle(i);
         chunks.back().stored_length += 1 << 20;
       },
       "reach outside the entry"},
      {"sizes unlike the directory's", [&](zip::ChunkIndex& i) { i.entries[0].size += 1; }, "other sizes"},
      {"no entry there", [&](zip::ChunkIndex& i) { i.entries[0].local_header_offset += 1; }, "names no entry"},
      {"a wrong hash",
       [&](zip::ChunkIndex& i) {
         for (std::size_t at = 0; at < middle(i).size(); at += 2) middle(i)[at].sha256[0] ^= std::byte{1};
       },
       "does not match its hash"},
      {"a chunk of another length",
       [&](zip::ChunkIndex& i) {
         auto& chunks = middle(i);
         for (std::size_t at = 1; at + 1 < chunks.size(); at += 2) {
           chunks[at].length -= 1;
           chunks[at + 1].offset -= 1;
           chunks[at + 1].length += 1;
         }
       },
       "does not inflate to its length"},
  };
  const std::string old_pack = pack_content(3, kPackSize);
  const std::string new_pack = changed(old_pack);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFolders::clear();
    publish("1.0", {{"Data/pack.bin", old_pack}});
    ASSERT_EQ(outcome(run("1.0")), "Complete");
    publish("2.0", {{"Data/pack.bin", new_pack}}, [&](std::string& text) {
      auto index = zip::parse_chunk_index(text);
      ASSERT_TRUE(index.has_value());
      c.damage(*index);
      text = zip::chunk_index_text(*index);
    });
    LogCapture::instance().clear();
    ASSERT_EQ(outcome(run("2.0")), "Complete");
    EXPECT_EQ(installed("Data/pack.bin"), new_pack);
    EXPECT_TRUE(logged(c.logged));
    EXPECT_TRUE(logged("fetched whole") || logged("fetching it whole"));
  }
}

TEST_F(ChunkedUpdate, AnIndexOverItsLimitIsNotRead) {
  const std::string old_pack = pack_content(4, kPackSize);
  publish("1.0", {{"Data/pack.bin", old_pack}});
  ASSERT_EQ(outcome(run("1.0")), "Complete");
  const std::string new_pack = changed(old_pack);
  publish("2.0", {{"Data/pack.bin", new_pack}},
          [](std::string& text) { text.resize(zip::kLargestChunkIndex + 1, '\n'); });
  LogCapture::instance().clear();
  ASSERT_EQ(outcome(run("2.0")), "Complete");
  EXPECT_EQ(installed("Data/pack.bin"), new_pack);
  EXPECT_TRUE(logged("the chunk index is larger than its limit of 64 MiB"));
}

TEST_F(ChunkedUpdate, AnInterruptedChunkedEntryGoesOnFromTheChunksItLeft) {
  publish("1.0", {{"Data/pack.bin", pack_content(5, kPackSize)}});
  ASSERT_EQ(outcome(run("1.0")), "Complete");
  // Every chunk new: the first run is stopped part-way through the entry.
  const std::string new_pack = pack_content(6, kPackSize);
  const Published published = publish("2.0", {{"Data/pack.bin", new_pack}});
  const fs::path staged = fs::path(locations::BUILD_FOLDER()->string() + ".range") / "Data/pack.bin";
  server_->set_routes(R"({"/files/2.0.zip": {"chunk": "16384", "delay_ms": "2"}})");
  const auto first = run("2.0", [&](test::CancelSwitch& cancel) {
    EXPECT_TRUE(test::wait_until(
        [&] {
          std::error_code error;
          return fs::file_size(staged, error) >= kPackSize / 2 && !error;
        },
        30s));
    cancel.fire();
  });
  server_->set_routes("{}");
  ASSERT_EQ(outcome(first), "Cancelled");
  LogCapture::instance().clear();
  const std::uint64_t before = server_->bytes_sent();
  ASSERT_EQ(outcome(run("2.0")), "Complete");
  EXPECT_EQ(installed("Data/pack.bin"), new_pack);
  EXPECT_LT(server_->bytes_sent() - before, stored_bytes_of_chunks(published.index) * 3 / 4);
  EXPECT_TRUE(logged("chunks fetched by an interrupted update"));
  EXPECT_FALSE(fs::exists(*locations::BUILD_FOLDER() / "Data/pack.bin.quillmoor-partial"));
}

#endif  // _WIN32

}  // namespace
}  // namespace quillmoor
