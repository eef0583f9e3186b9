#pragma once

// The JSON value every job file and every response is decoded into.
//
// It is Boost.JSON's value, filled by our reader so that it always keeps our
// decoding rules: every number is a double (never int64 or uint64, except
// where a record's decoder asked for integers, see readJsonRecord), strings
// are valid UTF-8, and an object holds each member name once (the last one
// read wins). Objects keep the order they were read in; the writer puts
// members in byte order of their names.

#include <boost/json/value.hpp>

namespace jsonbatch::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

}  // namespace jsonbatch::json
