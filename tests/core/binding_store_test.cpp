/*
 * Tests the binding store file: the bound linking its byte cap to its value count, how document
 * text turns into a document that may or may not be replaced, and the agreement between the fast
 * scan of entries and the full JSON reading. It also covers load, list, upsert and remove on one
 * file, unreadable or linked stores that must be left alone, and the cleanup of stale temporary
 * files while the lock is held. StoreFile opens the store at the scratch root. Each case writes a
 * file there, runs an operation, and compares either the parsed result or the raw bytes and
 * directory listing.
 */
#include "bindings/binding_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "scratch_directory.hpp"
#include "support/input_limits.hpp"
#include "support/json_document.hpp"

namespace worktree_runtime::bindings {
namespace {

using nlohmann::json;

// Renders a document of `bindings` copies of one minimal binding and returns its byte count; the
// difference between two counts is what one more entry adds, separator included.
std::size_t rendered_size(std::size_t bindings) {
  json entries = json::array();
  for (std::size_t index = 0; index < bindings; ++index) {
    // Every string field is empty or one character, giving about the smallest entry a binding can
    // render as.
    entries.push_back(binding_to_json(build_binding("s", "", "b", "/", "", "", "", std::nullopt)));
  }
  return render_binding_document({{"bindings", entries}, {"schema_version", kCurrentSchemaVersion}})->size();
}

// Whatever the upserts, a store that fits the byte cap holds fewer values
// than its readers take: the writer never makes a store that reads as
// unreadable by its own count of values.
TEST(BindingStoreBounds, EveryStoreWithinTheByteCapIsWithinTheValueBound) {
  // Bytes per binding at the smallest. The byte cap divided by it is the most bindings a store
  // within the cap can hold.
  const std::size_t smallest_binding = rendered_size(2) - rendered_size(1);
  // One value for the entry's object plus one per member. With scalar members, a binding counts 1
  // plus its member count.
  const std::size_t values_per_binding = 1 + binding_to_json(build_binding("s", "", "b", "/", "", "", "", {})).size();
  const std::size_t document_values = 3;  // the root, "bindings", "schema_version"
  // For example, with a 1000-byte cap and 100-byte entries of 9 members, at most 10 bindings give
  // 100 values plus the document's 3, and this sum must stay below the reader's value bound.
  EXPECT_LT(support::kJsonDocumentByteLimit / smallest_binding * values_per_binding + document_values,
            support::kMaxJsonDocumentValues);
}

struct DocumentCase {
  const char* name;
  std::string text;
  bool replaceable;
};

class BindingDocumentText : public testing::TestWithParam<DocumentCase> {};

// Malformed text reads as the default document and may be replaced; text
// past a bound of the readers reads the same but is never replaced.
TEST_P(BindingDocumentText, IsReplaceableOnlyWhenWithinTheBounds) {
  // Whatever the text, the document read from it holds an empty bindings array; only replaceable
  // differs between the cases.
  const BindingDocument document = binding_document_from_text(GetParam().text);
  EXPECT_EQ(document.replaceable, GetParam().replaceable);
  EXPECT_EQ((*document.value)["bindings"], json::array());
  // No session is found in such text either, whichever way it is read.
  EXPECT_EQ(binding_of_session_in_text(GetParam().text, "s"), std::nullopt);
}

// Malformed text and a top-level array may be replaced. kMaxJsonNesting arrays inside the root
// object nest one level deeper than the bound, and such text is never replaced, even when it is
// also cut off and so malformed.
INSTANTIATE_TEST_SUITE_P(Texts, BindingDocumentText,
                         testing::Values(DocumentCase{"malformed", "{\"bindings\": [", true},
                                         DocumentCase{"not_an_object", "[]", true},
                                         DocumentCase{"nested_past_the_bound",
                                                      "{\"x\": " + std::string(support::kMaxJsonNesting, '[') +
                                                          std::string(support::kMaxJsonNesting, ']') + "}",
                                                      false},
                                         DocumentCase{"malformed_and_nested_past_the_bound",
                                                      "{\"x\": " + std::string(support::kMaxJsonNesting, '['), false}),
                         [](const testing::TestParamInfo<DocumentCase>& text) { return std::string(text.param.name); });

// One entry of a document that simdjson reads: the scan that builds bindings
// straight from it gives every field as the full reading does.
class ScannedEntry : public testing::TestWithParam<const char*> {};

TEST_P(ScannedEntry, ReadsAsTheFullReadingReadsIt) {
  // Wraps the single entry in a document that has only a bindings member.
  const std::string text = std::string(R"({"bindings": [)") + GetParam() + "]}";
  const BindingDocument document = binding_document_from_text(text);
  std::vector<WorktreeBinding> full;
  for (const json& entry : (*document.value)["bindings"]) {
    // Entries that binding_from_json refuses are left out, which is what the scan must also do.
    if (support::Result<WorktreeBinding> binding = binding_from_json(entry); binding.ok()) {
      full.push_back(std::move(binding.value()));
    }
  }
  // A present result means the scan could read the text itself; the vector must match the full
  // reading entry for entry.
  const std::optional<std::vector<WorktreeBinding>> scanned = scan_bindings(text);
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(*scanned, full);
  const std::optional<WorktreeBinding> first = full.empty() ? std::nullopt : std::optional(full[0]);
  // The outer optional is present when the scan read the text; the inner one holds the first
  // binding of session s, or nothing.
  EXPECT_EQ(scan_binding_of_session(text, "s"), std::optional<std::optional<WorktreeBinding>>(first));
}

// Each entry starts with the same session_id, branch and state_path; the members literal is joined
// on by string-literal concatenation.
#define ENTRY(members) R"({"session_id": "s", "branch": "b", "state_path": "/st", )" members "}"
// The entries cover the alternative names worktree_path, repo_root and source_ref, both names
// present, a mistyped preferred name, mistyped members, escaped keys and non-ASCII text, repeated
// keys, a blank value, and schema_version at and past the 64-bit limits, as a float, as a string
// and repeated with a different type. Whatever the full reading makes of each, the scan must make
// the same.
INSTANTIATE_TEST_SUITE_P(
    Entries, ScannedEntry,
    testing::Values(ENTRY(R"("worktree": "/w", "main_worktree": "/m", "commit_ish": "c")"),
                    ENTRY(R"("worktree_path": "/w", "repo_root": "/m", "source_ref": "c")"),
                    ENTRY(R"("worktree": "/w", "worktree_path": "/old", "repo_root": "/m", "main_worktree": "/n")"),
                    ENTRY(R"("worktree": 7, "worktree_path": "/old", "main_worktree": "/m")"),
                    ENTRY(R"("worktree": "/w", "main_worktree": "/m", "git_common_dir": ["/g"], "commit_ish": null)"),
                    ENTRY(R"("work\u0074ree": "/w", "main_worktree": "/m\u00e9", "branch": "\ud83d\ude00")"),
                    ENTRY(R"("worktree": "/w", "worktree": "/second", "main_worktree": "/m")"),
                    ENTRY(R"("worktree": "/w", "main_worktree": " ")"),
                    ENTRY(R"("worktree": "/w", "main_worktree": "/m", "schema_version": -0)"),
                    ENTRY(R"("worktree": "/w", "main_worktree": "/m", "schema_version": -9223372036854775808)"),
                    ENTRY(R"("worktree": "/w", "main_worktree": "/m", "schema_version": 9223372036854775807)"),
                    ENTRY(R"("worktree": "/w", "main_worktree": "/m", "schema_version": 9223372036854775808)"),
                    ENTRY(R"("worktree": "/w", "main_worktree": "/m", "schema_version": 18446744073709551615)"),
                    ENTRY(R"("worktree": "/w", "main_worktree": "/m", "schema_version": 1.0)"),
                    ENTRY(R"("worktree": "/w", "main_worktree": "/m", "schema_version": 1e2)"),
                    ENTRY(R"("worktree": "/w", "main_worktree": "/m", "schema_version": "3")"),
                    ENTRY(R"("worktree": "/w", "main_worktree": "/m", "schema_version": 4, "schema_version": true)"),
                    ENTRY(R"("worktree": "/w", "main_worktree": "/m", "schema_version": 4, "schema_version": 5)")));
#undef ENTRY

namespace fs = std::filesystem;

// The lock sits beside the store file, in the same folder.
const char* const kStoreRelativePath = ".quorbel/state/worktree-runtime/bindings.json";
const char* const kLockRelativePath = ".quorbel/state/worktree-runtime/bindings.json.lock";

// For example, nested_arrays(2) gives "[[]]", a document nested to the given depth.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A binding told apart from the others of its session by its commit_ish.
WorktreeBinding labelled(std::string_view session_id, std::string_view label) {
  // Only the session and the commit_ish, used as a label, vary; the paths lie under
  // /nonexistent-root, so nothing on disk is touched.
  return build_binding(session_id, "/nonexistent-root/w", "main", "/nonexistent-root/w/state", "",
                       "/nonexistent-root/main", label, std::nullopt);
}

// The entry's compact JSON text, for building store files by hand.
std::string entry(std::string_view session_id, std::string_view label) {
  return binding_to_json(labelled(session_id, label)).dump();
}

// A valid entry but for its session_id member(s), written as given.
std::string entry_with_session_members(std::string_view members, std::string_view label) {
  // The binding is built with an empty session and that member is then erased, so the dump lacks
  // it.
  json object = binding_to_json(labelled("", label));
  object.erase("session_id");
  // Dropping the dump's opening brace and putting the raw members in front lets tests write
  // repeated or non-string session_id keys that a json object cannot hold; "session_id": 5 gives
  // {"session_id": 5, ...rest}.
  return "{" + std::string(members) + ", " + object.dump().substr(1);
}

// A store file as someone else may have written it: one line, a foreign
// member, an old schema version. Any rewrite changes these bytes.
std::string store_document(const std::vector<std::string>& entries, std::string_view foreign) {
  // One line, a foreign member and schema_version 1, so a rewrite can be told apart from an
  // untouched file by its bytes alone.
  std::string text = R"({"bindings": [)";
  for (std::size_t index = 0; index < entries.size(); ++index) text += (index == 0 ? "" : ", ") + entries[index];
  // The file ends with a newline.
  return text + R"(], "foreign": )" + std::string(foreign) + R"(, "schema_version": 1})" + "\n";
}

support::JsonTree parsed(std::string_view text) {
  // A failed parse records a nonfatal failure and gives a null tree, so the test goes on and its
  // later comparisons fail instead.
  support::Result<json> read = support::read_json_document(text);
  EXPECT_TRUE(read.ok()) << read.error().message;
  return support::JsonTree(read.ok() ? std::move(read.value()) : json());
}

std::vector<std::string> labels_of(const std::vector<WorktreeBinding>& bindings) {
  std::vector<std::string> labels;
  for (const WorktreeBinding& binding : bindings) labels.push_back(binding.commit_ish);
  return labels;
}

// Turns an optional binding into zero or one label, so loads and removes compare like lists.
std::vector<std::string> label_of(const std::optional<WorktreeBinding>& binding) {
  return binding ? std::vector<std::string>{binding->commit_ish} : std::vector<std::string>{};
}

// The store of a scratch directory outside any repository, which is its own
// main worktree.
class StoreFile : public GitScratchDirectory {
 protected:
  void SetUp() override {
    GitScratchDirectory::SetUp();
    // The root lies outside any repository, so the store is placed directly below it.
    store_ = open_binding_store(root_.string());
  }

  fs::path store_path() const { return root_ / kStoreRelativePath; }

  WorktreeBindingStore store_;
};

TEST_F(StoreFile, LivesBelowTheRootInTheLegacyStateDirectory) {
  // The store keeps the root as given, and its path is the fixed relative path below it.
  EXPECT_EQ(store_.root, root_.string());
  EXPECT_EQ(store_.path, at(kStoreRelativePath));
}

TEST_F(StoreFile, NothingIsCreatedUntilTheFirstUpsert) {
  EXPECT_TRUE(list(store_).empty());
  EXPECT_FALSE(load(store_, "s").has_value());
  EXPECT_FALSE(remove(store_, "s").has_value());
  // Reading or removing creates nothing: no folder, no store and no lock.
  EXPECT_TRUE(fs::is_empty(root_));
  upsert(store_, labelled("s", "first"));
  EXPECT_EQ(label_of(load(store_, "s")), std::vector<std::string>{"first"});
}

// The store file the operation cases start from: valid entries; entries of
// a session that are not bindings, before and after valid ones; entries
// that are not objects or name no session.
const std::vector<std::string> kEntries = {
    entry("s1", "s1-first"),                                                     // 0
    entry("s2", "s2-only"),                                                      // 1
    R"({"session_id": "s1", "branch": 3})",                                      // 2
    entry("s1", "s1-second"),                                                    // 3
    entry(" s1", "spaced"),                                                      // 4
    entry("S1", "upper"),                                                        // 5
    R"({"session_id": "t", "worktree": "/w"})",                                  // 6
    entry("t", "t-second"),                                                      // 7
    "7",                                                                         // 8
    "[]",                                                                        // 9
    R"("text")",                                                                 // 10
    "null",                                                                      // 11
    R"({"worktree": "/no-session"})",                                            // 12
    entry_with_session_members(R"("session_id": 5)", "number-id"),               // 13
    entry_with_session_members(R"("session_id": "\u0075")", "escaped-u"),        // 14
    entry_with_session_members(R"("session_id": "d", "session_id": "e")", "e"),  // 15: the last key counts
    entry_with_session_members(R"("session_id": "f", "session_id": 5)", "f"),    // 16
};

// The entries of kEntries in order but the ones taken, then the upserted
// entry of a session when one is named.
std::vector<std::string> entries_without(std::set<std::size_t> taken,
                                         std::optional<std::string> upserted_session = std::nullopt) {
  // Keeps kEntries in order, leaving out the indices taken.
  std::vector<std::string> kept;
  for (std::size_t index = 0; index < kEntries.size(); ++index) {
    if (!taken.contains(index)) kept.push_back(kEntries[index]);
  }
  // An upsert appends its entry after every kept entry.
  if (upserted_session) kept.push_back(entry(*upserted_session, "upserted"));
  return kept;
}

using Operation = std::function<std::vector<std::string>(const WorktreeBindingStore&)>;

// Each wrapper captures the session by value, so the function outlives the string it was built
// from.
Operation load_of(std::string session_id) {
  return [=](const WorktreeBindingStore& store) { return label_of(load(store, session_id)); };
}

Operation remove_of(std::string session_id) {
  return [=](const WorktreeBindingStore& store) { return label_of(remove(store, session_id)); };
}

Operation upsert_of(std::string session_id) {
  return [=](const WorktreeBindingStore& store) {
    upsert(store, labelled(session_id, "upserted"));
    // An upsert returns nothing to compare; its effect is checked through the file.
    return std::vector<std::string>{};
  };
}

// One operation on the kEntries store: the labels it returns and what the file holds afterwards.
struct OperationCase {
  const char* name;
  Operation operation;
  std::vector<std::string> returned;
  // The entries of the file afterwards; absent when it is not written.
  std::optional<std::vector<std::string>> entries_after;
};

void PrintTo(const OperationCase& operation, std::ostream* out) { *out << operation.name; }

// load stops at the session's first entry, so t finds its invalid entry 6 and not t-second.
// Sessions match exactly: " s1" and "S1" differ from s1. An escaped key matches "u", and the last
// of repeated keys counts, so "d" and "f" find nothing. list skips entries 2, 6, 8 to 13 and 16.
// upsert drops every entry of s1, invalid ones included, and appends; remove drops only the first,
// so s1-second stays. Removing t's invalid entry still writes the file.
const OperationCase kOperations[] = {
    {"load_finds_the_first_entry_of_the_session", load_of("s1"), {"s1-first"}, std::nullopt},
    {"load_of_an_invalid_first_entry_finds_nothing", load_of("t"), {}, std::nullopt},
    {"load_matches_the_session_exactly", load_of(" s1"), {"spaced"}, std::nullopt},
    {"load_matches_an_escaped_session", load_of("u"), {"escaped-u"}, std::nullopt},
    {"load_matches_the_last_of_repeated_keys", load_of("e"), {"e"}, std::nullopt},
    {"load_ignores_an_earlier_repeated_key", load_of("d"), {}, std::nullopt},
    {"load_ignores_a_key_repeated_with_another_type", load_of("f"), {}, std::nullopt},
    {"load_of_an_unknown_session", load_of("unknown"), {}, std::nullopt},
    {"list_skips_what_is_not_a_binding",
     [](const WorktreeBindingStore& store) { return labels_of(list(store)); },
     {"s1-first", "s2-only", "s1-second", "spaced", "upper", "t-second", "escaped-u", "e"},
     std::nullopt},
    {"upsert_replaces_every_entry_of_the_session_by_one_at_the_end",
     upsert_of("s1"),
     {},
     entries_without({0, 2, 3}, "s1")},
    {"upsert_of_a_new_session_appends", upsert_of("new"), {}, entries_without({}, "new")},
    {"upsert_matches_the_last_of_repeated_keys", upsert_of("e"), {}, entries_without({15}, "e")},
    {"remove_takes_the_first_entry_and_returns_it", remove_of("s1"), {"s1-first"}, entries_without({0})},
    {"remove_takes_an_invalid_first_entry_and_returns_nothing", remove_of("t"), {}, entries_without({6})},
    {"remove_matches_the_last_of_repeated_keys", remove_of("e"), {"e"}, entries_without({15})},
    {"remove_of_an_unknown_session_writes_nothing", remove_of("unknown"), {}, std::nullopt},
};

// A member the store does not know, carried through every rewrite. Some
// make the document one that only the full reader reads.
struct ForeignMember {
  // Named for the test name; the text is the member's JSON value.
  const char* name;
  std::string text;
};

void PrintTo(const ForeignMember& foreign, std::ostream* out) { *out << foreign.name; }

// Each value must come back equal after any rewrite, so the store may not reduce big numbers to
// 64-bit or double values, nor refuse the deep nesting.
const ForeignMember kForeignMembers[] = {
    {"plain", R"({"keep": [1, "x", {}]})"},
    {"integer_past_64_bits", "[1180591620717411303424, -1180591620717411303424]"},
    {"number_past_double", "[1e400, -2E+999]"},
    {"nested_past_1024_levels", nested_arrays(1500)},
};

class StoreOperation : public StoreFile,
                       public testing::WithParamInterface<std::tuple<OperationCase, ForeignMember>> {};

// load, list, upsert and remove read the same file the same way, whichever
// reader the document needs.
TEST_P(StoreOperation, AgreesOnTheSameFile) {
  const auto& [operation, foreign] = GetParam();
  // Every case starts from all of kEntries plus the foreign member, with the old version 1.
  const std::string before = store_document(kEntries, foreign.text);
  write_text_file(store_path(), before);
  EXPECT_EQ(operation.operation(store_), operation.returned);
  const std::string after = file_text(store_path());
  if (!operation.entries_after) {
    // No write: the bytes are unchanged, including the one-line layout and the old schema_version.
    EXPECT_EQ(after, before);
    return;
  }
  // After a write only the content is compared, since the layout may differ.
  const support::JsonTree written = parsed(after);
  json expected_entries = json::array();
  for (const std::string& expected : *operation.entries_after) expected_entries.push_back(*parsed(expected));
  EXPECT_EQ((*written)["bindings"], expected_entries);
  EXPECT_EQ((*written)["foreign"], *parsed(foreign.text));
  // A write sets the current version and leaves exactly the three members bindings, foreign and
  // schema_version.
  EXPECT_EQ((*written)["schema_version"], kCurrentSchemaVersion);
  EXPECT_EQ(written->size(), 3u);
}

// Combine runs every operation with every foreign member; test names join the two names with "__".
INSTANTIATE_TEST_SUITE_P(Cases, StoreOperation,
                         testing::Combine(testing::ValuesIn(kOperations), testing::ValuesIn(kForeignMembers)),
                         [](const testing::TestParamInfo<std::tuple<OperationCase, ForeignMember>>& tested) {
                           return std::string(std::get<0>(tested.param).name) + "__" + std::get<1>(tested.param).name;
                         });

TEST_F(StoreFile, AnEntryIsWrittenWithTheCurrentSchemaVersion) {
  WorktreeBinding binding = labelled("s", "c");
  // The binding's own version is ignored on write; both the stored entry and the loaded binding
  // carry the current one.
  binding.schema_version = 7;
  upsert(store_, binding);
  EXPECT_EQ((*parsed(file_text(store_path())))["bindings"][0]["schema_version"], kCurrentSchemaVersion);
  EXPECT_EQ(load(store_, "s")->schema_version, kCurrentSchemaVersion);
}

// Whatever stood as the document's version, even a container, a write
// makes it the current one.
TEST_F(StoreFile, AWriteSetsTheDocumentsVersion) {
  // The version here is a nested object instead of a number, yet the document is still read and
  // replaced.
  write_text_file(store_path(), R"({"bindings": [], "schema_version": {"deep": [[1]]}})");
  upsert(store_, labelled("s", "c"));
  EXPECT_EQ((*parsed(file_text(store_path())))["schema_version"], kCurrentSchemaVersion);
}

// Each file below the scratch directory: its kind and, for a regular file,
// its size and a digest of its bytes. Links are not followed.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  // With default options the recursive iterator does not descend into linked directories, and
  // symlink_status reports a link as itself.
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(item.path(), root).generic_string();
    const fs::file_status status = item.symlink_status();
    if (fs::is_symlink(status)) {
      tree[name] = "link to " + fs::read_symlink(item.path()).string();
    } else if (fs::is_regular_file(status)) {
      const std::string content = file_text(item.path());
      // The size and hash of the content stand in for the bytes, so any rewrite of a regular file
      // changes its entry.
      tree[name] = std::to_string(content.size()) + " bytes " + std::to_string(std::hash<std::string>{}(content));
    } else {
      tree[name] = fs::is_directory(status) ? "directory" : "special";
    }
  }
  return tree;
}

// A readable store holding session s; an unreadable case that did read it would find s.
const std::string kValidStore = store_document({entry("s", "stored")}, "{}");

struct UnreadableCase {
  const char* name;
  std::function<void(const fs::path& root)> make;
};

void PrintTo(const UnreadableCase& unreadable, std::ostream* out) { *out << unreadable.name; }

// Each maker leaves a valid store either behind a link at the file, at its folder or at .quorbel,
// or in place of the wrong kind of file, or too big, too deep or too large in values for the
// readers.
const UnreadableCase kUnreadableStores[] = {
    {"link_at_the_store_file",
     [](const fs::path& root) {
       write_text_file(root / "elsewhere" / "bindings.json", kValidStore);
       fs::create_directories((root / kStoreRelativePath).parent_path());
       make_symlink(root / "elsewhere" / "bindings.json", root / kStoreRelativePath);
     }},
    {"link_at_the_store_folder",
     [](const fs::path& root) {
       write_text_file(root / "elsewhere" / "bindings.json", kValidStore);
       fs::create_directories(root / ".quorbel" / "state");
       make_directory_symlink(root / "elsewhere", root / ".quorbel" / "state" / "worktree-runtime");
     }},
    {"link_at_the_state_directory",
     [](const fs::path& root) {
       write_text_file(root / "elsewhere" / "state" / "worktree-runtime" / "bindings.json", kValidStore);
       make_directory_symlink(root / "elsewhere", root / ".quorbel");
     }},
    {"file_at_the_store_folder",
     [](const fs::path& root) { write_text_file((root / kStoreRelativePath).parent_path(), kValidStore); }},
    {"directory_at_the_store_file",
     [](const fs::path& root) { write_text_file(root / kStoreRelativePath / "precious", kValidStore); }},
    {"fifo_at_the_store_file",
     [](const fs::path& root) {
       fs::create_directories((root / kStoreRelativePath).parent_path());
       // A FIFO takes the store file's name.
       make_fifo(root / kStoreRelativePath);
     }},
    {"past_the_byte_cap",
     [](const fs::path& root) {
       std::string text = kValidStore;
       // Padding with spaces, which JSON allows after a value, keeps the text valid, so only its
       // size, one byte past the cap, makes it unreadable.
       text.resize(support::kJsonDocumentByteLimit + 1, ' ');
       write_text_file(root / kStoreRelativePath, text);
     }},
    {"nested_past_the_bound",
     [](const fs::path& root) {
       // The foreign member sits inside the root object, so kMaxJsonNesting arrays there go one
       // level past the bound.
       write_text_file(root / kStoreRelativePath,
                       store_document({entry("s", "stored")}, nested_arrays(support::kMaxJsonNesting)));
     }},
    {"more_values_than_the_bound",
     [](const fs::path& root) {
       std::string values = "[0";
       // Starting at 1 after the first zero gives kMaxJsonDocumentValues zeros; with the array,
       // the root and the other members the count goes past the bound.
       for (std::size_t index = 1; index < support::kMaxJsonDocumentValues; ++index) values += ",0";
       write_text_file(root / kStoreRelativePath, store_document({entry("s", "stored")}, values + "]"));
     }},
};

class UnreadableStore : public StoreFile, public testing::WithParamInterface<UnreadableCase> {};

// A store that cannot be read, or that is not reached through folders
// without a link, may hold other sessions' bindings: it reads as none, and
// nothing is written over it, through it or beside it (but the lock, in the
// store's own folder).
TEST_P(UnreadableStore, ReadsAsNoBindingsAndIsNeverReplaced) {
  GetParam().make(root_);
  // The link and FIFO helpers may skip the test, and then no store was made to check.
  if (IsSkipped()) return;
  std::map<std::string, std::string> before = tree_of(root_);
  EXPECT_TRUE(list(store_).empty());
  EXPECT_FALSE(load(store_, "s").has_value());
  // An upsert of a new session and one of s, the session the hidden store holds, then a remove of
  // s, must all leave the tree as it was.
  upsert(store_, labelled("other", "c"));
  upsert(store_, labelled("s", "c"));
  EXPECT_FALSE(remove(store_, "s").has_value());
  EXPECT_TRUE(list(store_).empty());
  std::map<std::string, std::string> after = tree_of(root_);
  // The lock may be created in the store's folder; it is the only change allowed.
  before.erase(kLockRelativePath);
  after.erase(kLockRelativePath);
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableStore, testing::ValuesIn(kUnreadableStores),
                         [](const testing::TestParamInfo<UnreadableCase>& tested) {
                           return std::string(tested.param.name);
                         });

// Names of the store's temporary files, and names that only look like one.
// No two differ in letter case alone: Windows would take them for one file.
const std::set<std::string> kStaleTemporaryFiles = {".tmpAb12Z9.tmp", ".tmp000000.tmp", ".tmpzzzzzz.tmp"};
// Stale names are .tmp, six letters or digits, then .tmp. Each other name breaks one part: too
// short, a suffix after it, no leading dot, a hyphen, seven characters, a prefix before it, or
// upper-case TMP, which shows the match is case-sensitive.
const std::set<std::string> kOtherFiles = {".tmpshort.tmp",   ".tmpAb12Z9.tmp.keep", "notes.tmp",     ".tmpAb-12Z.tmp",
                                           ".tmpAb12Z9x.tmp", "x.tmpAb12Z9.tmp",     ".TMPCd34Y8.TMP"};

// Names only, one level deep, without the folder's path.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& item : fs::directory_iterator(directory)) {
    names.insert(item.path().filename().string());
  }
  return names;
}

struct WriterCase {
  const char* name;
  std::function<void(const WorktreeBindingStore&)> write;
};

void PrintTo(const WriterCase& writer, std::ostream* out) { *out << writer.name; }

// remove of s expects a binding because the fixture's store holds s, so both writers really write.
const WriterCase kWriters[] = {
    {"upsert", [](const WorktreeBindingStore& store) { upsert(store, labelled("new", "c")); }},
    {"remove", [](const WorktreeBindingStore& store) { EXPECT_TRUE(remove(store, "s").has_value()); }},
};

// A writer killed between creating its temporary file and renaming it
// leaves the file behind; the next writer that holds the lock removes it.
class StaleTemporaryFile : public StoreFile, public testing::WithParamInterface<WriterCase> {
 protected:
  void SetUp() override {
    StoreFile::SetUp();
    // A readable store with a stale temporary file and each look-alike beside it, all in the
    // store's folder.
    write_text_file(store_path(), kValidStore);
    for (const auto& names : {kStaleTemporaryFiles, kOtherFiles}) {
      for (const std::string& name : names) write_text_file(store_path().parent_path() / name, "x");
    }
  }
};

TEST_P(StaleTemporaryFile, IsRemovedByTheNextWriter) {
  GetParam().write(store_);
  std::set<std::string> expected = kOtherFiles;
  // Only the stale names are gone; the lock file stays after the write.
  expected.insert({"bindings.json", "bindings.json.lock"});
  EXPECT_EQ(names_in(store_path().parent_path()), expected);
}

// Without the lock another writer may be inside its write: its file stays,
// and nothing is written.
TEST_P(StaleTemporaryFile, StaysWhenTheLockCannotBeTaken) {
  // The lock path becomes a link to a path that does not exist, so the lock cannot be taken there.
  make_symlink(at("lock-elsewhere"), store_path().parent_path() / "bindings.json.lock");
  // The symlink helper may skip the test where links cannot be made.
  if (IsSkipped()) return;
  GetParam().write(store_);
  std::set<std::string> expected = kOtherFiles;
  expected.insert(kStaleTemporaryFiles.begin(), kStaleTemporaryFiles.end());
  expected.insert({"bindings.json", "bindings.json.lock"});
  EXPECT_EQ(names_in(store_path().parent_path()), expected);
  // Without the lock the write does not happen: the store keeps its bytes.
  EXPECT_EQ(file_text(store_path()), kValidStore);
  // Taking the lock does not follow the link to create its target.
  EXPECT_FALSE(fs::exists(at("lock-elsewhere")));
}

// Each writer gets its own pair of tests, named after it.
INSTANTIATE_TEST_SUITE_P(Writers, StaleTemporaryFile, testing::ValuesIn(kWriters),
                         [](const testing::TestParamInfo<WriterCase>& tested) {
                           return std::string(tested.param.name);
                         });

}  // namespace
}  // namespace worktree_runtime::bindings
