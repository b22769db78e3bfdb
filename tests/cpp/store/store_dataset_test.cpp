/*
 * Exercises the store's dataset catalogue through its public calls: creating, opening, inspecting
 * and dropping datasets keyed by name and type, each kept in a root/name/type folder. The tests
 * follow the store-wide max_identifier file against each dataset's own identifier file. They check
 * that identifiers count up from one and are not reused after drops, refusals or a lost maximum,
 * and that identifier files above the maximum or shared by two keys are refused. Each test works
 * in its own TempDir, often resets the store and reopens it to see what was persisted, and uses
 * LogCapture where the store is expected to log.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/store_fixture.h"

namespace kelvaran {
namespace {

using testing::bytes_of;
using testing::data_at;
using testing::LogCapture;
using testing::open_read_only;
using testing::open_store;
using testing::small_store_config;
using testing::TempDir;
using testing::text_of;
using testing::write_text;

// The exact text every name refusal carries; the cases compare messages with equality, so any
// change of wording in the store must be mirrored in these two constants.
const std::string kNameRule = "dataset name must match ^[0-9A-Za-z_-]+$ and be at most 255 bytes";
const std::string kTypeRule = "dataset type must match ^[0-9A-Za-z_-]+$ and be at most 255 bytes";

// Three creates spend identifiers 1, 2 and 3. The drop of b between the second and third does not
// free 2, and a fresh store on the same root reads 3 back, so the counter outlives the store
// object.
TEST(StoreDatasetTest, IdentifiersCountFromOneAndLandInBothFiles) {
  TempDir dir;
  auto store = open_store(dir.path());
  DatasetHandle a = store->create_dataset("a", "raw").value();
  EXPECT_EQ(a.identifier(), 1u);
  // Both files hold bare digits: max_identifier at the root, and the dataset's own identifier
  // inside its name/type folder, each written by the create.
  EXPECT_EQ(text_of(dir / "max_identifier"), "1");
  EXPECT_EQ(text_of(dir.path() / "a" / "raw" / "identifier"), "1");
  DatasetHandle b = store->create_dataset("b", "raw").value();
  EXPECT_EQ(b.identifier(), 2u);
  EXPECT_EQ(store->max_identifier(), 2u);
  // A dropped dataset's identifier is never handed out again.
  ASSERT_TRUE(store->drop_dataset("b", "raw"));
  EXPECT_EQ(store->create_dataset("c", "raw").value().identifier(), 3u);
  // Resetting closes the store, so the next open_store on the root can only know the maximum from
  // the file.
  store.reset();
  EXPECT_EQ(open_store(dir.path())->max_identifier(), 3u);
}

// The max_identifier file is lost or lowered: a create still hands out an
// identifier no dataset on disk holds, and rewrites the file above them, so
// the older datasets go on opening.
TEST(StoreDatasetTest, ALostOrLoweredMaximumNeverMakesACreateReuseAnIdentifier) {
  // One way of damaging the maximum, named for SCOPED_TRACE.
  struct Case {
    std::string name;
    std::optional<std::string> max_text;  // absent: the file is deleted
  };
  // Each case starts from a/one and a/two holding identifiers 1 and 2 with a maximum of 2, then
  // deletes the file or sets it to 0 or 1, below what is on disk.
  const Case cases[] = {{"deleted", std::nullopt}, {"zero", "0"}, {"lowered", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto store = open_store(dir.path());
      for (const char* type : {"one", "two"}) {
        DatasetHandle ds = store->create_dataset("a", type).value();
        ASSERT_TRUE(ds.write(1, bytes_of(type)));
        ASSERT_TRUE(ds.close());
      }
    }
    if (c.max_text) {
      write_text(dir / "max_identifier", *c.max_text);
    } else {
      std::filesystem::remove(dir / "max_identifier");
    }
    // Trace for the lowered case: the file says 1, but the create of b/new must skip 1 and 2 held
    // on disk, take 3, rewrite the file as 3 and log a line starting with the prefix checked
    // below.
    auto store = open_store(dir.path());
    LogCapture logs;
    DatasetHandle fresh = store->create_dataset("b", "new").value();
    EXPECT_EQ(fresh.identifier(), 3u);
    EXPECT_EQ(text_of(dir / "max_identifier"), "3");
    EXPECT_TRUE(logs.contains("[store] max_identifier"));
    // The next create goes on from the repaired maximum and takes 4.
    EXPECT_EQ(store->create_dataset("b", "newer").value().identifier(), 4u);
    // The old datasets must still open with their own identifiers and data; had the file stayed at
    // 1, identifier 2 would be above the maximum and refused, as the later test on such files
    // shows.
    for (const auto& [type, identifier] : {std::pair{"one", 1u}, std::pair{"two", 2u}}) {
      auto old = store->open_dataset("a", type);
      ASSERT_TRUE(old) << old.error().to_string();
      EXPECT_EQ(old->identifier(), identifier);
      EXPECT_EQ(data_at(*old, 1), bytes_of(type));
    }
    EXPECT_EQ(store->open_dataset_by_identifier(3).value().identifier(), 3u);
    // Reopening once more shows that the rewritten maximum, not the damaged one, reached disk.
    store.reset();
    EXPECT_EQ(open_store(dir.path())->open_dataset("a", "one").value().identifier(), 1u);
  }
}

// Each case is refused by all four entry points with the same message. In the 'a b' with 'c d'
// case both parts break the rule but only the name rule is reported, so the name is checked before
// the type.
TEST(StoreDatasetTest, NamesAndTheReservedKeyAreCheckedBeforeAnythingElse) {
  TempDir dir;
  auto store = open_store(dir.path());
  struct Case {
    std::string name;
    std::string ds_name;
    std::string ds_type;
    std::string error;
  };
  const Case cases[] = {
      {"empty name", "", "raw", kNameRule},
      {"full stop", "a.b", "raw", kNameRule},
      {"non-ASCII letter", "caf\xc3\xa9", "raw", kNameRule},
      {"256 bytes", std::string(256, 'n'), "raw", kNameRule},
      {"name checked first", "a b", "c d", kNameRule},
      {"bad type", "ok", "a/b", kTypeRule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store->create_dataset(c.ds_name, c.ds_type).error().message(), c.error);
    EXPECT_EQ(store->open_dataset(c.ds_name, c.ds_type).error().message(), c.error);
    EXPECT_EQ(store->inspect_dataset(c.ds_name, c.ds_type).error().message(), c.error);
    EXPECT_EQ(store->drop_dataset(c.ds_name, c.ds_type).error().message(), c.error);
  }
  // 255 bytes in both parts still passes; the 256-byte case above is the first length refused.
  EXPECT_TRUE(store->create_dataset(std::string(255, 'n'), std::string(255, 't')));

  // '.journal' breaks the name rule with its full stop, yet open, create and drop answer with
  // journal-specific messages instead of kNameRule, while inspect reports the plain name rule.
  auto opened = store->open_dataset(".journal", "logs");
  EXPECT_EQ(opened.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(opened.error().message(), "journal is not exposed as a dataset handle");
  EXPECT_EQ(store->create_dataset(".journal", "logs").error().message(),
            "journal dataset is reserved");
  EXPECT_EQ(store->drop_dataset(".journal", "logs").error().message(),
            "journal dataset is reserved");
  EXPECT_EQ(store->inspect_dataset(".journal", "logs").error().message(), kNameRule);
}

// The first refusal comes from the store's record of open handles, not from the disk: the folder
// is removed and create still calls the key open. Once b is closed, the refusal instead names the
// folder on disk.
TEST(StoreDatasetTest, CreateRefusesOpenAndExistingDatasets) {
  TempDir dir;
  auto store = open_store(dir.path());
  DatasetHandle a = store->create_dataset("a", "raw").value();
  // Open, even with its directory gone.
  std::filesystem::remove_all(dir.path() / "a");
  auto again = store->create_dataset("a", "raw");
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().message(), "dataset a/raw is already open");

  DatasetHandle b = store->create_dataset("b", "raw").value();
  ASSERT_TRUE(b.close());
  auto on_disk = store->create_dataset("b", "raw");
  EXPECT_EQ(on_disk.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(on_disk.error().message(),
            "dataset already exists at " + (dir.path() / "b" / "raw").string());
  EXPECT_EQ(store->max_identifier(), 2u);  // refusals spend no identifier
}

// Segment files whose meta file was lost belong to an older dataset: a
// create over them is refused, and the refusal spends no identifier and
// leaves the old identifier file as it was, however often it is tried.
TEST(StoreDatasetTest, ARefusedCreateOverLeftoverSegmentsChangesNoFile) {
  // Segment files are left behind by removing meta, and sometimes one of data or index, from
  // datasets that once held a record.
  TempDir dir;
  auto store = open_store(dir.path());
  struct Case {
    std::string type;
    std::vector<std::string> removed;  // besides the meta file
  };
  // The cases keep data and index, index only, or data only; any segment file left without meta is
  // enough for the refusal.
  const Case cases[] = {
      {"both", {}},
      {"index_only", {"data"}},
      {"data_only", {"index"}},
  };
  // Setup spends identifiers 1 to 3, one per type, before any file is removed.
  for (const Case& c : cases) {
    DatasetHandle ds = store->create_dataset("a", c.type).value();
    ASSERT_TRUE(ds.write(1, bytes_of("x")));
    ASSERT_TRUE(ds.close());
    const Path base = dir.path() / "a" / c.type;
    std::filesystem::remove(base / "meta");
    for (const std::string& r : c.removed) std::filesystem::remove_all(base / r);
  }
  // Taken once before all attempts, so a refused create that raised the maximum in any case would
  // show up.
  const std::string max_before = text_of(dir / "max_identifier");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Path base = dir.path() / "a" / c.type;
    const std::string identifier_before = text_of(base / "identifier");
    // Three tries per case check that a refusal leaves no partial state that would turn a later
    // try into a success.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto refused = store->create_dataset("a", c.type);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyExists);
      EXPECT_EQ(refused.error().message(), "dataset already exists at " + base.string() +
                                               ": segment files without a meta file");
    }
    EXPECT_EQ(text_of(base / "identifier"), identifier_before);
    EXPECT_EQ(text_of(dir / "max_identifier"), max_before);
    // The refused create must not have written a fresh meta file either.
    EXPECT_FALSE(std::filesystem::exists(base / "meta"));
  }
  // Still 3: the nine refused creates spent nothing.
  EXPECT_EQ(store->max_identifier(), 3u);
}

// The plain create takes what the store was configured with, including the compression level of 4
// set here; 4u << 20 is 4,194,304 bytes.
TEST(StoreDatasetTest, CreateTakesTheStoreDefaultsOrTheGivenOptions) {
  TempDir dir;
  auto store = open_store(dir.path(), small_store_config().compress_level(4));
  const DatasetInspect plain = store->create_dataset("a", "raw").value().inspect().value();
  EXPECT_EQ(plain.data_segment_size, 4u << 20);
  EXPECT_EQ(plain.compress_level, 4);
  EXPECT_EQ(plain.retention_window, 0u);
  EXPECT_FALSE(plain.enable_journal);
  EXPECT_EQ(plain.identifier, 1u);

  DatasetOptionsBuilder options;
  options.data_segment_size(8u << 20).retention_window(50).enable_journal(true);
  const DatasetInspect given = store->create_dataset("b", "raw", options).value().inspect().value();
  EXPECT_EQ(given.data_segment_size, 8u << 20);
  EXPECT_EQ(given.retention_window, 50u);
  EXPECT_TRUE(given.enable_journal);
  // has_journal follows enable_journal here because the store's journal is on by default; the
  // journal tests show it stays false when the store's journal is off.
  EXPECT_TRUE(given.has_journal);

  // A segment size of 3 bytes is refused as InvalidData, and the maximum stays 2, so the options
  // are checked before an identifier is spent.
  DatasetOptionsBuilder bad;
  bad.data_segment_size(3);
  EXPECT_EQ(store->create_dataset("c", "raw", bad).error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(store->max_identifier(), 2u);
}

// While a handle is open, open_dataset gives one equal to it. After close, the open builds a new
// handle from disk that compares unequal but has the same identifier and data.
TEST(StoreDatasetTest, OpeningTwiceGivesTheSameHandleAndReopensAfterClose) {
  TempDir dir;
  auto store = open_store(dir.path());
  DatasetHandle created = store->create_dataset("a", "raw").value();
  ASSERT_TRUE(created.write(5, bytes_of("five")));
  EXPECT_TRUE(store->open_dataset("a", "raw").value() == created);
  ASSERT_TRUE(created.close());
  DatasetHandle reopened = store->open_dataset("a", "raw").value();
  EXPECT_FALSE(reopened == created);
  EXPECT_EQ(reopened.identifier(), 1u);
  EXPECT_EQ(data_at(reopened, 5), bytes_of("five"));

  // The error names the identifier file the open looked for under nope/raw.
  auto missing = store->open_dataset("nope", "raw");
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "dataset identifier not found at " +
                                           (dir.path() / "nope" / "raw" / "identifier").string());
}

// The second close of old must leave alone the registration made by the later open of the same
// key, so the removal has to tell the two handles apart rather than go by key alone.
TEST(StoreDatasetTest, ALateCloseOfAnOldHandleLeavesTheNewerRegistration) {
  TempDir dir;
  auto store = open_store(dir.path());
  DatasetHandle old = store->create_dataset("a", "raw").value();
  ASSERT_TRUE(old.close());
  DatasetHandle current = store->open_dataset("a", "raw").value();
  // Closing the old handle again runs its close hook again.
  ASSERT_TRUE(old.close());
  EXPECT_TRUE(store->open_dataset("a", "raw").value() == current);
}

// Two datasets leave a maximum of 2. a's identifier file is then raised to 9, and later set to 2,
// which b already holds.
TEST(StoreDatasetTest, IdentifierFilesAboveTheMaximumOrSharedAreRefusedByOpenAndInspect) {
  TempDir dir;
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store->create_dataset("a", "raw").value().close());
    ASSERT_TRUE(store->create_dataset("b", "raw").value().close());
  }
  write_text(dir.path() / "a" / "raw" / "identifier", "9");
  auto store = open_store(dir.path());
  const std::string above =
      "dataset DataSetKey { name: \"a\", dataset_type: \"raw\" } identifier 9 exceeds "
      "authoritative max_identifier 2";
  EXPECT_EQ(store->open_dataset("a", "raw").error().message(), above);
  EXPECT_EQ(store->inspect_dataset("a", "raw").error().message(), above);

  // b is inspected first so that 2 is held in the store's memory when a is tried; the message
  // names the holder b before the newcomer a.
  write_text(dir.path() / "a" / "raw" / "identifier", "2");
  // Inspecting b registers identifier 2 just as opening it would.
  EXPECT_EQ(store->inspect_dataset("b", "raw").value().identifier, 2u);
  const std::string duplicate =
      "duplicate dataset identifier 2: DataSetKey { name: \"b\", dataset_type: \"raw\" } and "
      "DataSetKey { name: \"a\", dataset_type: \"raw\" }";
  EXPECT_EQ(store->open_dataset("a", "raw").error().message(), duplicate);
  EXPECT_EQ(store->inspect_dataset("a", "raw").error().message(), duplicate);
}

// The dataset is written and closed under one store and inspected from a second, so the one record
// and the writable state are read back from disk.
TEST(StoreDatasetTest, InspectRegistersTheDatasetAndReportsItsState) {
  TempDir dir;
  {
    auto store = open_store(dir.path());
    DatasetHandle a = store->create_dataset("a", "raw").value();
    ASSERT_TRUE(a.write(1, bytes_of("x")));
    ASSERT_TRUE(a.close());
  }
  auto store = open_store(dir.path());
  const DatasetInspect in = store->inspect_dataset("a", "raw").value();
  EXPECT_EQ(in.name, "a");
  EXPECT_EQ(in.identifier, 1u);
  EXPECT_EQ(in.total_record_count, 1u);
  EXPECT_FALSE(in.read_only);
  // The inspected dataset stays open and registered.
  EXPECT_EQ(store->open_dataset("a", "raw").value().inspect().value().identifier, 1u);
  EXPECT_EQ(store->open_dataset_by_identifier(1).value().identifier(), 1u);
}

// The reader starts at maximum 0 and moves to 1 when it opens a/raw, so the open compares
// identifier 1 with the current file rather than with the 0 seen at start.
TEST(StoreDatasetTest, AReadOnlyStoreSeesDatasetsTheWriterCreatedLater) {
  TempDir dir;
  auto writer = open_store(dir.path());
  auto reader = open_read_only(dir.path());
  EXPECT_EQ(reader->max_identifier(), 0u);
  DatasetHandle w = writer->create_dataset("a", "raw").value();
  ASSERT_TRUE(w.write(1, bytes_of("x")));
  // The flush comes before the reader opens the dataset, so the record is there to read.
  ASSERT_TRUE(w.flush());
  DatasetHandle r = reader->open_dataset("a", "raw").value();
  EXPECT_EQ(reader->max_identifier(), 1u);
  EXPECT_EQ(data_at(r, 1), bytes_of("x"));
  EXPECT_TRUE(r.inspect().value().read_only);
  // A write through a read-only handle fails as InvalidData.
  EXPECT_EQ(r.write(2, bytes_of("y")).error().kind(), ErrorKind::InvalidData);
  // A file that is really above the maximum is still refused.
  DatasetHandle w2 = writer->create_dataset("b", "raw").value();
  write_text(dir.path() / "b" / "raw" / "identifier", "7");
  // b holds 2 and the file says 2; 7 is above even the freshly read maximum, so the reader refuses
  // it.
  EXPECT_EQ(reader->open_dataset("b", "raw").error().message(),
            "dataset DataSetKey { name: \"b\", dataset_type: \"raw\" } identifier 7 exceeds "
            "authoritative max_identifier 2");
}

// a/other shares the name folder with a/raw and must survive the drop of a/raw alone.
TEST(StoreDatasetTest, DropClosesDeletesAndForgetsTheDataset) {
  TempDir dir;
  auto store = open_store(dir.path());
  DatasetHandle a = store->create_dataset("a", "raw").value();
  DatasetHandle keep = store->create_dataset("a", "other").value();
  ASSERT_TRUE(a.write(1, bytes_of("x")));
  LogCapture logs;
  ASSERT_TRUE(store->drop_dataset("a", "raw"));
  EXPECT_TRUE(logs.contains("[store] dropped dataset: a/raw"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a" / "raw"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "other" / "meta"));
  // The handle given out earlier is closed; the key is free again.
  EXPECT_EQ(a.read(1).error().message(), "dataset a/raw is closed");
  EXPECT_EQ(store->open_dataset("a", "raw").error().kind(), ErrorKind::NotFound);
  // By identifier, the dropped 1 is not found; the message carries just the identifier.
  EXPECT_EQ(store->open_dataset_by_identifier(1).error().message(), "dataset identifier 1");
  DatasetHandle fresh = store->create_dataset("a", "raw").value();
  // 3, not 1: identifier 2 went to a/other and the dropped 1 is not handed out again.
  EXPECT_EQ(fresh.identifier(), 3u);
  // The new dataset starts empty: record 1, written before the drop, reads as absent.
  EXPECT_EQ(fresh.read(1).value(), std::nullopt);

  // A closed dataset is opened to be dropped; a missing one fails.
  ASSERT_TRUE(keep.close());
  ASSERT_TRUE(store->drop_dataset("a", "other"));
  EXPECT_EQ(store->drop_dataset("a", "other").error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a"));  // the name directory stays
}

// Two link shapes are tried: the name folder itself is a link to outside/x, or the name folder is
// real and its type entry links to outside/x/raw. Both drops are refused with a message about a
// symbolic link.
TEST(StoreDatasetTest, DropRefusesLinkedDirectoriesAndNeverLeavesTheDataDirectory) {
  TempDir outside;
  TempDir dir;
  {
    // A real dataset outside the data directory, reached through links.
    auto other = open_store(outside.path());
    ASSERT_TRUE(other->create_dataset("x", "raw").value().close());
  }
  auto store = open_store(dir.path());
  std::filesystem::create_directory_symlink(outside.path() / "x", dir.path() / "linked");
  std::filesystem::create_directories(dir.path() / "real");
  std::filesystem::create_directory_symlink(outside.path() / "x" / "raw",
                                            dir.path() / "real" / "raw");

  for (const auto& [name, type] : {std::pair{"linked", "raw"}, std::pair{"real", "raw"}}) {
    SCOPED_TRACE(name);
    auto r = store->drop_dataset(name, type);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("is a symbolic link"), std::string::npos);
  }
  // The outside dataset's meta is still there, so nothing was deleted through either link.
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "x" / "raw" / "meta"));

  // Links inside a dataset directory are removed, never followed.
  DatasetHandle ds = store->create_dataset("plain", "raw").value();
  ASSERT_TRUE(ds.close());
  // The link sits inside plain/raw and points at the outside name folder; the drop deletes the
  // link itself, which is why outside/x/raw/meta is still found afterwards.
  std::filesystem::create_directory_symlink(outside.path() / "x",
                                            dir.path() / "plain" / "raw" / "escape");
  ASSERT_TRUE(store->drop_dataset("plain", "raw"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "plain" / "raw"));
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "x" / "raw" / "meta"));
}

}  // namespace
}  // namespace kelvaran
