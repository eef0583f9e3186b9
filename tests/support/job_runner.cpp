#include "support/job_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "json/reader.h"
#include "json/writer.h"
#include "support/text_files.h"

namespace jsonbatch::test {

std::string compactJson(const json::Value& value) {
  std::string out;
  Result<void> written = json::writeCompact(out, value);
  EXPECT_TRUE(written) << (written ? "" : written.error().text);
  return out;
}

ScriptedServer startServer(const std::string& script) {
  Result<ScriptedServer> server = ScriptedServer::start({.script = script});
  if (!server) {
    std::fprintf(stderr, "the scripted server did not start: %s\n",
                 server.error().text.c_str());
    std::abort();
  }
  return std::move(*server);
}

void JobRunner::run(const json::Value& job) { runText(compactJson(job)); }

void JobRunner::runText(std::string_view jobText) {
  std::filesystem::create_directories(folder());
  writeFile(folder() / "data.json", jobText);
  outcome = runProcess(base.executable(), {"job"}, base.path().parent_path(),
                       timeLimit);
}

json::Value JobRunner::result() const {
  const std::string text = resultText();
  Result<json::Value> value = json::readJson(text);
  EXPECT_TRUE(value) << (value ? "" : value.error().text) << "\n" << text;
  return value ? *value : json::Value();
}

json::Array JobRunner::slots() const {
  json::Value whole = result();
  const json::Array* list = nullptr;
  if (const json::Object* object = whole.if_object()) {
    if (const json::Value* data = object->if_contains("data")) {
      list = data->if_array();
    }
  }
  if (list == nullptr) {
    ADD_FAILURE() << "no result list: " << compactJson(whole);
    return {};
  }
  return *list;
}

std::string JobRunner::resultText() const {
  return readFile(folder() / "result.json");
}

std::string JobRunner::errorLog() const {
  return readFile(base.path() / "errors.log");
}

SlotError slotError(const json::Value& slot) {
  SlotError found;
  const json::Object* object = slot.if_object();
  if (object == nullptr) return found;
  const json::Value* status = object->if_contains("status");
  const json::Value* error = object->if_contains("error");
  if (status == nullptr || error == nullptr || !status->is_string() ||
      !error->is_string()) {
    return found;
  }
  found.status = std::string(status->get_string());
  found.error = std::string(error->get_string());
  found.isRecord = true;
  return found;
}

}  // namespace jsonbatch::test
