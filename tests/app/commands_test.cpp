/*
 * Checks how argument lists are sorted into command forms: one loop passes each row of a table to
 * chooseCommand and compares the form and uuid it returns, so a new case needs only a new row.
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
  // The sole argument for runJob, the one after -clear for clearTempFiles, otherwise empty. Those
  // two may be given an empty argument as well, so an empty uuid does not tell the forms apart.
  std::string uuid;
};

TEST(ChooseCommand, ByCountAndExactBytes) {
  const FormCase cases[] = {
      {{"jsonbatch", "squares"}, CommandForm::runJob, "squares"},
      {{"jsonbatch", "batches/monday"}, CommandForm::runJob, "batches/monday"},
      {{"jsonbatch", "-clearLogs"}, CommandForm::clearLogs, ""},
      // Any other single argument is a job name.
      {{"jsonbatch", "-clear"}, CommandForm::runJob, "-clear"},
      {{"jsonbatch", "-clearlogs"}, CommandForm::runJob, "-clearlogs"},
      {{"jsonbatch", "-CLEARLOGS"}, CommandForm::runJob, "-CLEARLOGS"},
      {{"jsonbatch", "-clearLogs "}, CommandForm::runJob, "-clearLogs "},
      {{"jsonbatch", ""}, CommandForm::runJob, ""},
      {{"jsonbatch", "-clear", "tmp"}, CommandForm::clearTempFiles, "tmp"},
      {{"jsonbatch", "-clear", ""}, CommandForm::clearTempFiles, ""},
      {{"jsonbatch", "-clear", "-clear"},
       CommandForm::clearTempFiles,
       "-clear"},
      {{"jsonbatch", "-CLEAR", "tmp"}, CommandForm::nothing, ""},
      {{"jsonbatch", "-clearLogs", "tmp"}, CommandForm::nothing, ""},
      {{"jsonbatch", "a", "b"}, CommandForm::nothing, ""},
      {{"jsonbatch"}, CommandForm::nothing, ""},
      {{}, CommandForm::nothing, ""},
      {{"jsonbatch", "-clear", "a", "b"}, CommandForm::nothing, ""},
      {{"jsonbatch", "-clearLogs", "a", "b"}, CommandForm::nothing, ""},
  };
  for (const FormCase& c : cases) {
    std::string shown;
    for (std::string_view argument : c.arguments) {
      // Brackets keep blanks and empty arguments visible in a failure: the row with a trailing
      // space shows as [jsonbatch][-clearLogs ].
      shown += "[" + std::string(argument) + "]";
    }
    SCOPED_TRACE(shown);
    const Command command = chooseCommand(c.arguments);
    // EXPECT rather than ASSERT, so a failing row does not stop the rows after it.
    EXPECT_EQ(command.form, c.form);
    EXPECT_EQ(command.uuid, c.uuid);
  }
}

}  // namespace
}  // namespace jsonbatch::app
