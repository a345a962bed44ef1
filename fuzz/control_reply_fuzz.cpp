// The control API's two reply records, read from whatever a server sends.
#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/control/client.h"

using namespace vornlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::asText(data, size);
    auto exchange = control::decodeExchangeResult(body);
    auto connection = control::decodeConnectionResponse(body);

    for (const base::Error* e : {exchange ? nullptr : &exchange.error(), connection ? nullptr : &connection.error()}) {
        if (e != nullptr) {
            fuzz::check(e->kind() == base::ErrorKind::Decode, "a reply that cannot be read is a decode error");
            fuzz::check(e->message().starts_with("json: "), "decode errors name the JSON reader");
        }
    }
    // Malformed JSON fails before any field is looked at, so both records
    // fail alike.
    if (!base::parseFirstJson(body)) {
        fuzz::check(!exchange && !connection, "malformed JSON must fail both decoders");
        fuzz::check(exchange.error().message() == connection.error().message(),
                    "malformed JSON gives the same error to both decoders");
    }
    // The members the two records share are matched by the same rules.
    if (exchange && connection) {
        fuzz::check(exchange->ProjectID == connection->ProjectID, "project_id read alike");
        fuzz::check(exchange->ProjectSlug == connection->ProjectSlug, "project_slug read alike");
    }
    return 0;
}
