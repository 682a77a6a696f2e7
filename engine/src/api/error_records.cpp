/*
 * Parses a reply body into either error record, handing json::parse's result straight back.
 */
#include "engine/src/api/error_records.h"

namespace tova {

Result<api_gen::Error> decode_error_record(std::string_view body) { return json::parse<api_gen::Error>(body); }

Result<ErrorBody> decode_error_body(std::string_view body) { return json::parse<ErrorBody>(body); }

}  // namespace tova
