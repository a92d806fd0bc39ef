// The library's dynamic symbol table holds exactly the interface: the export
// list generated from the contract's source, nothing more and nothing less.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Compares two sets of names, one read line by line from the list at TAVORIN_SYNC_EXPORT_LIST and
// one taken from nm's output for TAVORIN_SYNC_LIBRARY, and reports the difference in each
// direction. Both are ordered sets, so line order and duplicates do not matter. A list that cannot
// be opened yields an empty set, which the test rejects before comparing.
std::set<std::string> expected_exports() {
  std::set<std::string> names;
  std::ifstream in(TAVORIN_SYNC_EXPORT_LIST);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

std::set<std::string> defined_dynamic_symbols() {
  std::string command = std::string("nm -D --defined-only --format=posix '") + TAVORIN_SYNC_LIBRARY + "'";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[1024];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string name;
    // The posix format puts the symbol name first, so the fields after it are left unread.
    fields >> name;
    names.insert(name);
  }
  if (pipe != nullptr) {
    // popen succeeds even when the shell cannot run nm; that failure shows only in this exit
    // status.
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += "  " + name + "\n";
  return out;
}

TEST(ExportsTest, DynamicSymbolsAreExactlyTheInterface) {
  std::set<std::string> expected = expected_exports();
  std::set<std::string> actual = defined_dynamic_symbols();
  ASSERT_FALSE(expected.empty());
  std::set<std::string> missing, unexpected;
  for (const auto& name : expected) if (!actual.count(name)) missing.insert(name);
  for (const auto& name : actual) if (!expected.count(name)) unexpected.insert(name);
  EXPECT_TRUE(missing.empty()) << "missing exports:\n" << joined(missing);
  EXPECT_TRUE(unexpected.empty()) << "unexpected exports:\n" << joined(unexpected);
}

}  // namespace
