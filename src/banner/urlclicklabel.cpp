/*
 * A label that keeps a URL string from setUrl and, on each press, opens it in the desktop browser
 * when isOpenable accepts it.
 */
#include "urlclicklabel.h"

#include "updaterresources.h"

#include <QDebug>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget *parent)
    : QLabel(parent)
{
    // The form sets the logo pixmap right after constructing the label.
    initUpdaterResources();
}

void UrlClickLabel::setUrl(const QString &url)
{
    m_url = url;
}

bool UrlClickLabel::isOpenable(const QUrl &url)
{
    // An address with a scheme but no host, such as "http:page", is refused.
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

void UrlClickLabel::mousePressEvent(QMouseEvent *event)
{
    // The press is accepted even when nothing opens, so it is not passed on to the parent widget.
    event->accept();
    if (m_url.isEmpty())
        return;
    const QUrl url(m_url, QUrl::TolerantMode);
    if (!isOpenable(url)) {
        qDebug() << "Not opening link, only http and https are allowed:" << m_url;
        return;
    }
    QDesktopServices::openUrl(url);
}
