/*
 * Turns the proxy text from update.ini into the manager's proxy setting: empty text sets an
 * explicit NoProxy, and a valid URL sets an HTTP proxy.
 */
#include "proxysetup.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QUrl>

bool ProxySetup::apply(QNetworkAccessManager* manager, const QString& proxyText)
{
    if (proxyText.isEmpty()) {
        manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return true;
    }
    const QUrl url(proxyText, QUrl::TolerantMode);
    if (!url.isValid())
        return false;
    manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy,
                                    url.host(QUrl::FullyDecoded),
                                    quint16(url.port(DefaultPort))));
    return true;
}

QString ProxySetup::invalidProxyMessage(const QString& proxyText)
{
    return QStringLiteral("'%1' is an invalid proxy specification").arg(proxyText);
}
