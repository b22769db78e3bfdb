#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace kelvaran {
namespace {

using testing::open_store;
using testing::TempDir;
using testing::write_text;
using Names = std::vector<std::string>;

// A type directory with the files a lookup by identifier looks for.
void plant(const Path& root, const std::string& name, const std::string& type,
           const std::string& identifier) {
  std::filesystem::create_directories(root / name / type);
  write_text(root / name / type / "meta", "not read by the scan");
  write_text(root / name / type / "identifier", identifier);
}

TEST(StoreScanTest, ListsQualifyingDirectoriesSortedByteWise) {
  TempDir dir;
  auto store = open_store(dir.path());
  EXPECT_EQ(store->get_dataset_names().value(), Names{});
  for (const auto& [n, t] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "raw"}, {"ab", "z"}, {"ab", "B"}, {"B", "raw"}, {"a", "raw"}, {"a-_9", "t"}}) {
    std::filesystem::create_directories(dir.path() / n / t);
  }
  // Never listed: the journal, plain files, names with a full stop, deeper
  // levels, a name directory without types. (Names over 255 bytes cannot be
  // made on the file systems this runs on.)
  std::filesystem::create_directories(dir.path() / ".journal" / "logs");
  write_text(dir.path() / "file", "x");
  write_text(dir.path() / "ab" / "file", "x");
  std::filesystem::create_directories(dir.path() / "has.dot" / "raw");
  std::filesystem::create_directories(dir.path() / "ab" / "has.dot");
  std::filesystem::create_directories(dir.path() / "abc" / "raw" / "deeper" / "more");
  std::filesystem::create_directories(dir.path() / "empty");

  EXPECT_EQ(store->get_dataset_names().value(), (Names{"B", "a", "a-_9", "ab", "abc"}));
  EXPECT_EQ(store->get_dataset_types("ab").value(), (Names{"B", "z"}));
  EXPECT_EQ(store->get_dataset_types("empty").value(), Names{});
  EXPECT_EQ(store->get_dataset_types("unknown").value(), Names{});
  EXPECT_EQ(store->get_dataset_types("a.b").error().message(),
            "dataset name must match ^[0-9A-Za-z_-]+$ and be at most 255 bytes");

  const auto rows = Store::scan_datasets(dir.path()).value();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], (DatasetScanRow{"B", "raw", dir.path() / "B" / "raw"}));
  EXPECT_EQ(rows[3].name + "/" + rows[3].dataset_type, "ab/B");

  auto missing = Store::scan_datasets(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(StoreScanTest, LinkedDirectoriesAreFollowedWhenListing) {
  TempDir outside;
  TempDir dir;
  std::filesystem::create_directories(outside.path() / "raw");
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "linked");
  EXPECT_EQ(open_store(dir.path())->get_dataset_names().value(), Names{"linked"});
}

TEST(StoreScanTest, LookupByIdentifierWalksEveryRowAndNamesDuplicates) {
  TempDir dir;
  {
    auto store = open_store(dir.path());
    for (const char* n : {"a", "b", "c"})
      ASSERT_TRUE(store->create_dataset(n, "raw").value().close());
  }
  // "b" and a later "d" share identifier 2; "e" has no meta and is skipped.
  plant(dir.path(), "d", "raw", "2");
  std::filesystem::create_directories(dir.path() / "e" / "raw");
  write_text(dir.path() / "e" / "raw" / "identifier", "3");
  auto store = open_store(dir.path());

  EXPECT_EQ(store->open_dataset_by_identifier(0).error().message(),
            "dataset identifier must be > 0");
  EXPECT_EQ(store->open_dataset_by_identifier(2).error().message(),
            "duplicate dataset identifier 2: DataSetKey { name: \"b\", dataset_type: \"raw\" } "
            "and DataSetKey { name: \"d\", dataset_type: \"raw\" }");
  DatasetHandle c = store->open_dataset_by_identifier(3).value();
  EXPECT_EQ(c.identifier(), 3u);
  EXPECT_TRUE(store->open_dataset("c", "raw").value() == c);
  auto none = store->open_dataset_by_identifier(4);
  EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(none.error().message(), "dataset identifier 4");

  // One file above the maximum, or one that does not parse, ends every
  // uncached lookup.
  plant(dir.path(), "f", "raw", "8");
  EXPECT_EQ(store->open_dataset_by_identifier(1).error().message(),
            "dataset DataSetKey { name: \"f\", dataset_type: \"raw\" } identifier 8 exceeds "
            "authoritative max_identifier 3");
  write_text(dir.path() / "f" / "raw" / "identifier", "x");
  EXPECT_EQ(store->open_dataset_by_identifier(1).error().message(),
            "identifier must be a decimal u64 string");
  // A cached identifier needs no scan, so the bad file does not matter.
  EXPECT_TRUE(store->open_dataset_by_identifier(3).value() == c);
}

TEST(StoreScanTest, IdentifiersMetThroughTheStoreAreFoundWithoutAScan) {
  TempDir dir;
  auto store = open_store(dir.path());
  DatasetHandle a = store->create_dataset("a", "raw").value();
  ASSERT_TRUE(a.close());
  // Unreadable listing: only a lookup that scans would notice.
  plant(dir.path(), "bad", "raw", "not a number");
  DatasetHandle again = store->open_dataset_by_identifier(1).value();
  EXPECT_EQ(again.identifier(), 1u);
  EXPECT_FALSE(store->open_dataset_by_identifier(2));
}

// The writer drops and re-creates a dataset the reader met under its old
// identifier: the reader's remembered pair no longer holds, and the lookup
// must not hand out the dataset that now carries another identifier.
TEST(StoreScanTest, ARememberedIdentifierTheWriterGaveAwayIsNotFoundAnyMore) {
  TempDir dir;
  auto writer = open_store(dir.path());
  auto reader = testing::open_read_only(dir.path());
  ASSERT_TRUE(writer->create_dataset("a", "raw"));
  DatasetHandle seen = reader->open_dataset_by_identifier(1).value();
  ASSERT_TRUE(seen.close());
  ASSERT_TRUE(writer->drop_dataset("a", "raw"));
  ASSERT_TRUE(writer->create_dataset("a", "raw"));

  Result<DatasetHandle> old = reader->open_dataset_by_identifier(1);
  ASSERT_FALSE(old) << "handed out identifier " << old->identifier();
  EXPECT_EQ(old.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(old.error().message(), "dataset identifier 1");
  EXPECT_EQ(reader->open_dataset_by_identifier(2).value().identifier(), 2u);
}

}  // namespace
}  // namespace kelvaran
