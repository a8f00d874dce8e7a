#include "versionsparser.h"

#include "UpdateMessage.pb.h"

#include <limits>

int parseVersions(const void* data, std::size_t length, ParsedVersions& result)
{
    if (!data)
        return PARSE_VERSIONS_NO_DATA;
    // The runtime's array parser takes an int size; anything larger cannot be ours.
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return PARSE_VERSIONS_MALFORMED;

    com::quillcast::update::Versions message;
    // ParseFromArray also fails when a required field is missing.
    if (!message.ParseFromArray(data, static_cast<int>(length)))
        return PARSE_VERSIONS_MALFORMED;

    ParsedVersions parsed;
    parsed.licenseAgreementId = message.licenseagreementid();
    for (const auto& channel : message.channels()) {
        parsed.channelNames.push_back(channel.name());
        parsed.channels.emplace(channel.name(),
                                std::make_pair(channel.version_number(), channel.version_string()));
    }
    result = std::move(parsed);
    return PARSE_VERSIONS_OK;
}
