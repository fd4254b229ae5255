/*
 * Gathers DNS domains from the operating system into one list. machineDnsSuffixes has its source
 * fixed at compile time: Windows system calls, or a resolver file whose text goes to
 * resolvConfSuffixes. Both routes pass candidates through addSuffix, which alone decides the
 * stored form, and a source that cannot be read adds nothing.
 */
#include "transport/dns_suffixes.h"

#include <QFile>
#include <QList>
#include <QString>

#ifdef _WIN32
// winsock2.h before the others, which would otherwise pull in the old winsock.h.
#include <winsock2.h>

#include <iphlpapi.h>
#include <windows.h>

#include <vector>
#endif

namespace tavlo::http {

namespace {

// Normalises before comparing, so "Fritz.Box." and "fritz.box" count as one; a lone "." shrinks to
// nothing and is dropped.
void addSuffix(QStringList &suffixes, QString suffix)
{
    suffix = suffix.trimmed().toLower();
    while (suffix.endsWith(QLatin1Char('.')))
        suffix.chop(1);
    if (!suffix.isEmpty() && !suffixes.contains(suffix))
        suffixes.append(suffix);
}

#ifdef _WIN32
// Each adapter's connection-specific suffix (GetAdaptersAddresses), then the primary suffix.
QStringList windowsSuffixes()
{
    QStringList suffixes;
    ULONG size = 16384;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // On overflow the call writes the size it needs into `size`, which the next pass allocates;
    // adapters can appear between calls, hence more than one retry.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(
            AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    if (result == NO_ERROR) {
        for (auto *adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); adapter;
             adapter = adapter->Next) {
            if (adapter->DnsSuffix)
                addSuffix(suffixes, QString::fromWCharArray(adapter->DnsSuffix));
        }
    }
    wchar_t primary[256] = {};
    // Counted in characters, not bytes: 256 goes in, and on success the length without the
    // terminating null comes back.
    DWORD length = DWORD(sizeof(primary) / sizeof(primary[0]));
    if (GetComputerNameExW(ComputerNameDnsDomain, primary, &length))
        addSuffix(suffixes, QString::fromWCharArray(primary, int(length)));
    return suffixes;
}
#endif

} // namespace

QStringList resolvConfSuffixes(const QByteArray &text)
{
    QStringList suffixes;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &line : lines) {
        // simplified() turns tabs and runs of spaces into single spaces, so a tab after "search"
        // still separates the words.
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 2 || (words.first() != "search" && words.first() != "domain"))
            continue;
        for (int i = 1; i < words.size(); ++i) {
            if (words.at(i).startsWith('#') || words.at(i).startsWith(';'))
                break; // a comment after the domains
            addSuffix(suffixes, QString::fromUtf8(words.at(i)));
        }
    }
    return suffixes;
}

QStringList machineDnsSuffixes()
{
#ifdef _WIN32
    return windowsSuffixes();
#else
    QFile file(QStringLiteral("/etc/resolv.conf"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // At most the first 64 KiB are parsed.
    return resolvConfSuffixes(file.read(65536));
#endif
}

} // namespace tavlo::http
