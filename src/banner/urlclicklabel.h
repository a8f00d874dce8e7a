#ifndef URLCLICKLABEL_H
#define URLCLICKLABEL_H

#include <QLabel>
#include <QString>

class QMouseEvent;
class QUrl;

// A label that opens its URL in the desktop's browser when clicked: the window
// logo and the banner.
class UrlClickLabel : public QLabel
{
    Q_OBJECT

public:
    explicit UrlClickLabel(QWidget *parent = nullptr);

    void setUrl(const QString &url);
    QString url() const { return m_url; }

    // Only web pages are opened: the banner's link arrives in an unauthenticated
    // datagram, and other schemes could start local programs or open local files.
    static bool isOpenable(const QUrl &url);

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    QString m_url;
};

#endif // URLCLICKLABEL_H
