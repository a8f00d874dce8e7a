/*
 * Checks the linked protobuf library against its headers, and frees its global state.
 */
#include "protobufhelper.h"

#include <google/protobuf/stubs/common.h>

void ProtobufHelper::verifyVersion()
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

void ProtobufHelper::shutdown()
{
    google::protobuf::ShutdownProtobufLibrary();
}
