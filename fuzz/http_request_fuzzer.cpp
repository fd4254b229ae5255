// Arbitrary bytes, as buffered for one connection, for the tablet HTTP server's request parser.
#include "transport/http_request.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tavlo::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    // Raw data, not a copy: a read past the buffer lands outside the fuzzer's allocation.
    const QByteArray buffer =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const ParseResult result = parseRequest(buffer);

    if ((buffer.size() > maxBufferedBytes) != (result.outcome == ParseOutcome::TooLarge))
        abort();
    if (result.outcome != ParseOutcome::Complete)
        return 0;
    const Request &request = result.request;
    if (request.body.size() > maxBodyBytes || !buffer.contains(request.method) ||
        !buffer.contains(request.path))
        abort();
    if (isRefusedPost(request) && request.method != "POST")
        abort();
    return 0;
}
