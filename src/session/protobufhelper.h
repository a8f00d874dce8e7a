#ifndef PROTOBUFHELPER_H
#define PROTOBUFHELPER_H

// Start-up check and shutdown of the Protocol Buffers library.
class ProtobufHelper
{
public:
    ProtobufHelper() = delete;

    // Ends the process with the library's own message when the runtime does
    // not match the version the program was built against.
    static void verifyVersion();
    // Sends the library's own log lines (a message that does not parse, for
    // example) to the update log instead of stderr. Call once at start-up,
    // before any other thread can use the library.
    static void routeLogToUpdateLog();
    // Releases the library's global data; no message may be used afterwards.
    static void shutdown();
};

#endif // PROTOBUFHELPER_H
