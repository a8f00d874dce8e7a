#ifndef PROXYSETUP_H
#define PROXYSETUP_H

#include <QString>

class QNetworkAccessManager;

// Applies the proxy text of update.ini to the network access manager that
// every download goes through.
class ProxySetup
{
public:
    ProxySetup() = delete;

    static constexpr quint16 DefaultPort = 3128;

    // Empty text: no proxy. Otherwise the text is read as a URL in tolerant
    // mode and its host and port (DefaultPort when it has none) become an HTTP
    // proxy without credentials. Returns false and leaves the manager as it
    // was when the text is not a valid URL.
    static bool apply(QNetworkAccessManager* manager, const QString& proxyText);
    // "'<proxyText>' is an invalid proxy specification"
    static QString invalidProxyMessage(const QString& proxyText);
};

#endif // PROXYSETUP_H
