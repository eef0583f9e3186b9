#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "transport/transport.h"

namespace jsonbatch::test {

// Takes the bodies the engine hands on, and refuses an exchange's body once
// more than its allowance has come; bodies without one are taken whole.
class RefusingSink final : public transport::BodySink {
 public:
  void allow(std::uint64_t tag, std::size_t bytes) { allowed_[tag] = bytes; }

  bool take(std::uint64_t tag, std::string_view piece) override {
    Body& body = bodies_[tag];
    if (body.refused) ++body.offeredAfterRefusal;
    body.bytes.append(piece);
    const auto allowance = allowed_.find(tag);
    body.refused = body.refused || (allowance != allowed_.end() &&
                                    body.bytes.size() > allowance->second);
    return !body.refused;
  }
  void abandon(std::uint64_t tag) override { bodies_[tag].bytes.clear(); }

  std::string body(std::uint64_t tag) { return bodies_[tag].bytes; }
  bool refused(std::uint64_t tag) { return bodies_[tag].refused; }
  // Pieces offered once the body was refused: the engine should offer none.
  std::size_t offeredAfterRefusal(std::uint64_t tag) {
    return bodies_[tag].offeredAfterRefusal;
  }

 private:
  struct Body {
    std::string bytes;
    bool refused = false;
    std::size_t offeredAfterRefusal = 0;
  };
  std::map<std::uint64_t, std::size_t> allowed_;
  std::map<std::uint64_t, Body> bodies_;
};

}  // namespace jsonbatch::test
