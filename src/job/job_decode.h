#pragma once

// The job file's JSON value decoded into its record.

#include "base/failure.h"
#include "job/job_file.h"
#include "json/value.h"

namespace jsonbatch::job {

// The record `top` holds, matching members to fields as job_file.h says;
// the values taken are moved out of `top`. Null gives a record at its
// defaults. Fails with the reason, unwrapped: "the job must be an object,
// not ...", or "\"FIELD\" must be KIND, not ...".
Result<jsonStruct> decodeJob(json::Value& top);

}  // namespace jsonbatch::job
