// Decoding of the version server's answer into a plain record.
#ifndef VERSIONSPARSER_H
#define VERSIONSPARSER_H

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct ParsedVersions {
    int licenseAgreementId = 0;
    // Every channel name in message order, duplicates included.
    std::vector<std::string> channelNames;
    // name -> (version number, version text); the first entry of a name wins.
    std::map<std::string, std::pair<int, std::string>> channels;
};

enum ParseVersionsStatus {
    PARSE_VERSIONS_OK = 0,
    PARSE_VERSIONS_NO_DATA = 1,
    PARSE_VERSIONS_MALFORMED = 2,
};

// Decodes one complete Versions message from exactly `length` bytes at `data`.
// Returns a ParseVersionsStatus; `result` is written only on PARSE_VERSIONS_OK.
int parseVersions(const void* data, std::size_t length, ParsedVersions& result);

#endif // VERSIONSPARSER_H
