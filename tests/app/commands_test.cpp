/*
 * Runs chooseCommand over a table of command lines and compares the form it picks and the uuid it
 * hands back. The count of arguments decides first: a lone one is an option only if it is exactly
 * -clearLogs, the first of two only if it is exactly -clear, and the other counts tried give
 * kNothing.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jsonbatch::app {
namespace {

struct FormCase {
  std::vector<std::string_view> arguments;  // the program's name first
  CommandForm form;
  // The argument carried over byte for byte. It is empty for kClearLogs and kNothing, but also for
  // an empty job name, so only the form tells these apart.
  std::string uuid;
};

TEST(ChooseCommand, ByCountAndExactBytes) {
  const FormCase cases[] = {
      {{"jsonbatch", "squares"}, CommandForm::kRunJob, "squares"},
      {{"jsonbatch", "batches/monday"}, CommandForm::kRunJob, "batches/monday"},
      {{"jsonbatch", "-clearLogs"}, CommandForm::kClearLogs, ""},
      // Any other single argument is a job name.
      {{"jsonbatch", "-clear"}, CommandForm::kRunJob, "-clear"},
      {{"jsonbatch", "-clearlogs"}, CommandForm::kRunJob, "-clearlogs"},
      {{"jsonbatch", "-CLEARLOGS"}, CommandForm::kRunJob, "-CLEARLOGS"},
      {{"jsonbatch", "-clearLogs "}, CommandForm::kRunJob, "-clearLogs "},
      {{"jsonbatch", ""}, CommandForm::kRunJob, ""},
      {{"jsonbatch", "-clear", "tmp"}, CommandForm::kClearTempFiles, "tmp"},
      {{"jsonbatch", "-clear", ""}, CommandForm::kClearTempFiles, ""},
      {{"jsonbatch", "-clear", "-clear"},
       CommandForm::kClearTempFiles,
       "-clear"},
      {{"jsonbatch", "-CLEAR", "tmp"}, CommandForm::kNothing, ""},
      {{"jsonbatch", "-clearLogs", "tmp"}, CommandForm::kNothing, ""},
      {{"jsonbatch", "a", "b"}, CommandForm::kNothing, ""},
      {{"jsonbatch"}, CommandForm::kNothing, ""},
      {{}, CommandForm::kNothing, ""},
      {{"jsonbatch", "-clear", "a", "b"}, CommandForm::kNothing, ""},
      {{"jsonbatch", "-clearLogs", "a", "b"}, CommandForm::kNothing, ""},
  };
  for (const FormCase& c : cases) {
    // Brackets show where an argument starts and ends in a failure message: the trailing blank is
    // seen in [-clearLogs ], and an empty argument shows as [].
    std::string shown;
    for (std::string_view argument : c.arguments) {
      shown += "[" + std::string(argument) + "]";
    }
    SCOPED_TRACE(shown);
    const Command command = chooseCommand(c.arguments);
    EXPECT_EQ(command.form, c.form);
    EXPECT_EQ(command.uuid, c.uuid);
  }
}

}  // namespace
}  // namespace jsonbatch::app
