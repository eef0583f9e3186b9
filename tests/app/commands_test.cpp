#include "app/commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace jsonbatch::app {
namespace {

struct ParseCase {
  std::vector<std::string_view> arguments;
  std::optional<CommandKind> kind;  // empty: not understood
  std::string name;                 // the name, or the failure's text
};

TEST(ParseCommand, ThreeFormsExactlyAndCaseSensitive) {
  const ParseCase cases[] = {
      {{"squares"}, CommandKind::kRunJob, "squares"},
      {{"batches/monday"}, CommandKind::kRunJob, "batches/monday"},
      {{""}, CommandKind::kRunJob, ""},
      {{"CLEARLOGS"}, CommandKind::kRunJob, "CLEARLOGS"},
      {{"-clearLogs"}, CommandKind::kClearLogs, ""},
      {{"-clear", "tmp"}, CommandKind::kClearTempFiles, "tmp"},
      {{"-clear", "../x"}, CommandKind::kClearTempFiles, "../x"},
      {{}, std::nullopt, ""},
      {{"-clearlogs"}, std::nullopt, "unknown option \"-clearlogs\""},
      {{"-ClearLogs"}, std::nullopt, "unknown option \"-ClearLogs\""},
      {{"-CLEAR", "tmp"}, std::nullopt, "unknown option \"-CLEAR\""},
      {{"--clear", "tmp"}, std::nullopt, "unknown option \"--clear\""},
      {{"-"}, std::nullopt, "unknown option \"-\""},
      {{"-clear"}, std::nullopt, "-clear needs a folder name"},
      {{"-clearLogs", "x"}, std::nullopt, "too many arguments"},
      {{"-clear", "a", "b"}, std::nullopt, "too many arguments"},
      {{"a", "b"}, std::nullopt, "too many arguments"},
      {{"a", "-clearLogs"}, std::nullopt, "too many arguments"},
      // A mistyped option in the name's place is not taken for a folder.
      {{"-clear", "-clearlogs"},
       std::nullopt,
       "a name cannot start with \"-\": \"-clearlogs\""},
  };
  for (const ParseCase& c : cases) {
    std::string shown;
    for (std::string_view argument : c.arguments) {
      shown += "[" + std::string(argument) + "]";
    }
    SCOPED_TRACE(shown);
    Result<Command> command = parseCommand(c.arguments);
    if (!c.kind) {
      ASSERT_FALSE(command);
      EXPECT_EQ(command.error().text, c.name);
      continue;
    }
    ASSERT_TRUE(command) << command.error().text;
    EXPECT_EQ(command->kind, *c.kind);
    EXPECT_EQ(command->name, c.name);
  }
}

}  // namespace
}  // namespace jsonbatch::app
