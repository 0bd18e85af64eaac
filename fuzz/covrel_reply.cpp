// Covrel replies as a server sends them: a piece is an instant text (checked to write back to the
// same instant), and the rest is a reply body read as an execution assessment and for its members.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "mcpcov/covrel/CovrelReply.h"
#include "mcpcov/covrel/CovrelService.h"
#include "mcpcov/covrel/IsoInstant.h"
#include "platform/Errors.h"

using namespace mcpcov::covrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DiscardingLog log;
    fuzz::Pieces pieces(data, size);
    try {
        const Instant instant = IsoInstant::parse(pieces.text());
        if (IsoInstant::parse(IsoInstant::format(instant)) != instant) std::abort();
    } catch (const platform::IllegalArgumentException&) {
        // not an instant
    }
    try {
        const Json reply = CovrelReply::parseBody(std::string(pieces.restText()));
        CovrelReply::memberText(reply, "detail");
        CovrelReply::memberText(reply, "reason", "r");
        CovrelService::assessmentResult(reply);
    } catch (const platform::IllegalStateException&) {
        // a malformed reply or a missing member
    } catch (const platform::IllegalArgumentException&) {
        // an expiresAt that is no instant
    }
    return 0;
}
