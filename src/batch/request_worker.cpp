#include "batch/request_worker.h"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "batch/error_records.h"
#include "batch/response_checks.h"
#include "json/kind_name.h"

namespace jsonbatch::batch {

namespace {

class Exchange {
 public:
  Exchange(const StoreContext& context, std::int64_t index,
           const json::Value& element)
      : context_(context), index_(index), element_(element) {}

  // A record with this status pair and failure, or nothing when the failure
  // activated the throttle.
  void storeFailure(std::int64_t status, std::string_view statusString,
                    std::string_view err,
                    std::span<const transport::HttpHeader> headers = {}) const {
    std::optional<job::errorStruct> record = getErrorStructure(
        context_.throttle, context_.log, index_, status, statusString,
        context_.url, err, element_, context_.errlist, headers);
    if (record) {
      context_.result.fill(slot(), *record, context_.scratch);
    }
  }

  void store(json::TextDocument& body, json::TextPiece piece) const {
    context_.result.fill(slot(), body.text, piece);
  }

  void takeList(json::TextDocument& body,
                const transport::HttpResponse& response) {
    if (context_.origResp) {
      store(body, body.root);
      return;
    }
    if (body.count == 0) {
      storeFailure(response.statusCode, response.statusText, "Result is empty",
                   response.headers);
      return;
    }
    json::TextArena& arena = body.text.arena;
    if (body.count == 1) {
      // A lone null stands for an object with nothing in it, so that the
      // element still gets its position.
      if (body.object < 0) {
        const std::uint64_t start = arena.size();
        arena.append("{\"index\":" + std::to_string(index_) + "}");
        store(body, json::TextPiece::span(start, arena.size()));
        return;
      }
      store(body,
            withIndex(body, body.objects[static_cast<std::size_t>(body.object)],
                      index_));
      return;
    }
    const std::uint64_t opening = arena.size();
    arena.append("{\"data\":");
    const std::uint64_t closing = arena.size();
    arena.append(",\"index\":" + std::to_string(index_) + "}");
    const json::TextPiece parts[] = {
        json::TextPiece::span(opening, closing), body.root,
        json::TextPiece::span(closing, arena.size())};
    store(body, body.text.addSequence(parts, 3));
  }

  void takeObject(json::TextDocument& body,
                  const transport::HttpResponse& response) {
    const AnswerObject object{
        body, body.objects[static_cast<std::size_t>(body.object)]};
    // With origResp the checks' verdicts are not used, and a check that
    // only reads has nothing else to give, so they are skipped.
    if (!context_.origResp) {
      if (Result<void> checked = isOrrimError(object); !checked) {
        storeFailure(response.statusCode, response.statusText,
                     checked.error().text, response.headers);
        return;
      }
      if (Result<void> checked = isYandexError(object, response.statusCode);
          !checked) {
        storeFailure(response.statusCode, response.statusText,
                     checked.error().text, response.headers);
        return;
      }
    }
    const ResponseFacts facts{response.statusCode, response.statusText,
                              response.finalUrl};
    store(body,
          isYandexOK(object, index_, facts,
                     context_.origResp ? TopLevel::kept : TopLevel::dropped));
  }

  void take(json::TextDocument& body, const transport::HttpResponse& response) {
    if (body.kind == json::Kind::null ||
        (body.kind == json::Kind::list && body.onlyObjects)) {
      takeList(body, response);
      return;
    }
    if (body.kind == json::Kind::object && body.object >= 0) {
      takeObject(body, response);
      return;
    }
    storeFailure(response.statusCode, response.statusText,
                 "json: cannot decode " + std::string(kindName(body.kind)) +
                     " into an object",
                 response.headers);
  }

 private:
  std::size_t slot() const { return static_cast<std::size_t>(index_); }

  const StoreContext& context_;
  std::int64_t index_;
  const json::Value& element_;
};

}  // namespace

void takeFailure(const StoreContext& context, std::int64_t index,
                 const json::Value& element, std::int64_t status,
                 std::string_view statusString, std::string_view failure,
                 std::span<const transport::HttpHeader> headers) {
  Exchange(context, index, element)
      .storeFailure(status, statusString, failure, headers);
}

void takeFailure(const StoreContext& context, std::int64_t index,
                 const json::Value& element,
                 const transport::HttpOutcome& outcome) {
  // An outcome that did not fail has no reason to give; its record then
  // says nothing rather than something made up.
  const std::string_view failure =
      outcome.failure ? std::string_view(outcome.failure->text) : "";
  // Only a failure that came with a response (the redirect limit) has a
  // status to tell.
  if (outcome.response) {
    takeFailure(context, index, element, outcome.response->statusCode,
                outcome.response->statusText, failure,
                outcome.response->headers);
  } else {
    takeFailure(context, index, element, 0, {}, failure);
  }
}

void takeAnswer(const StoreContext& context, std::int64_t index,
                const json::Value& element,
                const transport::HttpResponse& response,
                Result<json::TextDocument>& body) {
  // A refusal's body is no answer, whatever it holds: services refuse with
  // a JSON object as often as with nothing. Its last try is taken below as
  // it would be without the adaptive mode.
  if (sendsAgain(context.throttle, context.errlist, index, response.statusText,
                 {}, response.headers)) {
    return;
  }
  Exchange exchange(context, index, element);
  if (!body) {
    exchange.storeFailure(response.statusCode, response.statusText,
                          "json: " + body.error().text, response.headers);
    return;
  }
  exchange.take(*body, response);
}

void takeEmptyAnswer(const StoreContext& context, std::int64_t index,
                     const json::Value& element,
                     const transport::HttpResponse& response) {
  constexpr std::string_view kEmpty = "Body response is empty";
  if (sendsAgain(context.throttle, context.errlist, index, response.statusText,
                 kEmpty, response.headers)) {
    return;
  }
  // Whatever status came with it: an empty body is no answer at all.
  Exchange(context, index, element).storeFailure(0, {}, kEmpty);
}

}  // namespace jsonbatch::batch
