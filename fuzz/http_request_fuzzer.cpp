// Arbitrary bytes, as buffered for one connection, for the tablet HTTP server's request parser:
// parsed whole, and fed in pieces as a client may send them, which must end the same way. The
// Host header, when there is one, goes through the Host check.
#include "transport/host_check.h"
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

    // Pieces whose lengths come from the input's own bytes: the first outcome other than
    // Incomplete is the whole parse of what had arrived by then.
    RequestReader reader;
    int offset = 0;
    for (int piece = 0; offset < buffer.size(); ++piece) {
        const int length = 1 + int(uint8_t(buffer.at(piece % buffer.size()))) % 7;
        const QByteArray next = buffer.mid(offset, length);
        offset += next.size();
        const ParseOutcome outcome = reader.append(next);
        if (outcome == ParseOutcome::Incomplete)
            continue;
        const ParseResult upToHere = parseRequest(buffer.left(offset));
        if (outcome != upToHere.outcome)
            abort();
        if (outcome == ParseOutcome::Complete &&
            (reader.request().body != upToHere.request.body ||
             reader.request().headers != upToHere.request.headers))
            abort();
        break;
    }
    if (offset == buffer.size() && reader.outcome() != result.outcome)
        abort();

    if (result.outcome != ParseOutcome::Complete)
        return 0;
    const Request &request = result.request;
    if (request.body.size() > maxBodyBytes || !buffer.contains(request.method) ||
        !buffer.contains(request.path))
        abort();
    if (isRefusedPost(request) && request.method != "POST")
        abort();
    const auto host = request.headers.constFind("host");
    if (host != request.headers.constEnd())
        isAcceptedHost(*host, QStringLiteral("Studio-PC.example"), {QStringLiteral("fritz.box")});
    return 0;
}
