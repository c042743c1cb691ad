/*
 * Checks that subtree lookup, removal and moves compare whole path elements without regard to
 * case, while storing, finding and deleting a single path go by its exact text. Each test fills
 * its own set, so none depends on another's order.
 */
#include "provider/usercontext/indexed_path_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zx::skyfold::usercontext {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(IndexedPathSet, ASubtreeIsTheFolderAndWhatLiesBelowInAnyCase) {
  IndexedPathSet set;
  // The siblings dir2, dir.txt and dir!x sort between the folder's key and its children's, because
  // '2', '.' and '!' come before the backslash. One range starting at the folder would stop at
  // them or take them in.
  for (const char* p : {"C:\\r\\Dir", "C:\\r\\dir\\a.txt", "C:\\R\\DIR\\Sub\\b", "C:\\r\\dir2", "C:\\r\\dir.txt",
                        "C:\\r\\dir!x", "C:\\r\\other"}) {
    set.Store(p);
  }
  EXPECT_FALSE(set.StoreIfAbsent("C:\\r\\Dir"));
  EXPECT_EQ(Sorted(set.Subtree("c:\\r\\DIR")),
            (std::vector<std::string>{"C:\\R\\DIR\\Sub\\b", "C:\\r\\Dir", "C:\\r\\dir\\a.txt"}));
  EXPECT_EQ(Sorted(set.TakeSubtree("C:\\r\\dir\\")),
            (std::vector<std::string>{"C:\\R\\DIR\\Sub\\b", "C:\\r\\Dir", "C:\\r\\dir\\a.txt"}));
  // Seven paths went in, the repeated one was refused, and three were taken out.
  EXPECT_EQ(set.Size(), 4u);
  EXPECT_FALSE(set.Has("C:\\r\\Dir"));
  EXPECT_TRUE(set.Has("C:\\r\\dir2"));
  EXPECT_EQ(set.TakeSubtree("C:\\").size(), 4u);
  EXPECT_EQ(set.Size(), 0u);
}

TEST(IndexedPathSet, DeleteTakesTheExactTextOnly) {
  IndexedPathSet set;
  set.Store("C:\\r\\A");
  set.Store("C:\\r\\a");
  // Both spellings fold to the same text; the stored spelling, second in the index key, keeps
  // their entries apart.
  set.Delete("C:\\r\\A");
  EXPECT_EQ(set.Subtree("C:\\r\\a"), (std::vector<std::string>{"C:\\r\\a"}));
}

TEST(IndexedPathSet, AMovedSubtreeKeepsItsSpellingAndStaysFindable) {
  IndexedPathSet set;
  // The third path has a slash and a doubled separator, so it must be cleaned before its elements
  // are counted; it arrives as New\odd\x.
  for (const char* p : {"C:\\r\\Dir", "C:\\r\\DIR\\Sub\\b.txt", "C:\\r\\dir/odd\\\\x", "C:\\r\\dir2\\y"}) set.Store(p);
  auto from = IndexedPathSet::Fold("C:\\r\\dir"), to = IndexedPathSet::Fold("C:\\r\\New");
  auto moved = set.MoveSubtree("C:\\r\\dir", from, "C:\\r\\New", to);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_EQ(Sorted(set.Subtree("c:\\r\\new")),
            (std::vector<std::string>{"C:\\r\\New", "C:\\r\\New\\Sub\\b.txt", "C:\\r\\New\\odd\\x"}));
  EXPECT_TRUE(set.Has("C:\\r\\New\\Sub\\b.txt"));
  EXPECT_FALSE(set.Has("C:\\r\\Dir"));
  EXPECT_EQ(set.Subtree("C:\\r\\dir").size(), 0u);
  EXPECT_TRUE(set.Has("C:\\r\\dir2\\y"));
  EXPECT_EQ(set.Size(), 4u);
}

TEST(IndexedPathSet, RemaindersKeepTheStoredSpelling) {
  struct Case {
    const char* base;
    const char* path;
    const char* remainder;
  } cases[] = {
      {"C:\\r\\dir", "C:\\R\\DIR\\Sub\\b", "Sub\\b"},
      {"C:\\r\\dir", "c:\\r\\dir", ""},
      {"C:\\", "C:\\a\\b", "a\\b"},
      {"C:\\r\\dir\\", "C:\\r\\dir\\x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(SubtreeRemainder(c.base, c.path), c.remainder) << c.path;
  EXPECT_EQ(JoinRemainder("C:\\r\\new", "Sub\\b"), "C:\\r\\new\\Sub\\b");
  EXPECT_EQ(JoinRemainder("C:\\r\\new", ""), "C:\\r\\new");
}

}  // namespace
}  // namespace zx::skyfold::usercontext
