// Arbitrary datagrams for the discovery responder's query parser. The first two input bytes are
// the sender's port (big-endian), the rest is the datagram. The name right after the header is
// also read on its own.
#include "transport/dns_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const QString instanceName = QStringLiteral("Tavlo Fuzz 5f0c2a9e._quorvel._tcp.local");
const QString hostName = QStringLiteral("tavlo-5f0c2a9e.local");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 65537)
        return 0;
    const quint16 senderPort = static_cast<quint16>(data[0] << 8 | data[1]);
    // Raw data, not a copy: a read past the datagram lands outside the fuzzer's buffer.
    const QByteArray datagram =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data + 2), int(size - 2));

    const tavlo::dns::QueryVerdict verdict =
        tavlo::dns::examineQuery(datagram, senderPort, instanceName, hostName);
    if (verdict.matched && senderPort != tavlo::dns::mdnsPort && !verdict.unicast)
        abort();

    int offset = 12;
    const QString name = tavlo::dns::readDnsName(datagram, offset);
    if (!name.isEmpty() && (offset <= 12 || offset > datagram.size()))
        abort();
    return 0;
}
