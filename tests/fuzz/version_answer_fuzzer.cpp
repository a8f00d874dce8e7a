// The version answer comes from the version server as it is: any bytes must
// decode to a consistent record or be refused, and a refusal leaves the
// caller's record as it was.
#include <cstddef>
#include <cstdint>

#include "versionsparser.h"

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ParsedVersions parsed;
    parsed.licenseAgreementId = -7;
    parsed.channelNames.push_back("untouched");
    const int status = parseVersions(data, size, parsed);
    if (status != PARSE_VERSIONS_OK) {
        check(status == PARSE_VERSIONS_MALFORMED || status == PARSE_VERSIONS_NO_DATA);
        check(parsed.licenseAgreementId == -7 && parsed.channelNames.size() == 1 &&
              parsed.channels.empty());
        return 0;
    }
    // Every listed name has its entry, and no entry lacks a name.
    check(parsed.channels.size() <= parsed.channelNames.size());
    for (const std::string& name : parsed.channelNames)
        check(parsed.channels.count(name) == 1);
    return 0;
}
