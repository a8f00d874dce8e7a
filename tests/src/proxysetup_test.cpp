// The proxy of update.ini on the download manager: the parsed settings, and a
// download that really goes through the proxy.
#include "fileserver.h"
#include "downloadtaskspecification.h"
#include "proxysetup.h"
#include "qtprinters.h"
#include "testhttpserver.h"
#include "testtasks.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(ProxySetupTest, ReadsTheProxyTextAsAUrl)
{
    struct Case {
        QString text;
        bool valid;
        QNetworkProxy::ProxyType type;
        QString host;
        quint16 port;
    };
    const Case cases[] = {
        {"", true, QNetworkProxy::NoProxy, "", 0},
        {"http://proxy.example:8080", true, QNetworkProxy::HttpProxy, "proxy.example", 8080},
        {"http://proxy.example", true, QNetworkProxy::HttpProxy, "proxy.example", 3128},
        {"http://user:secret@proxy.example:81/", true, QNetworkProxy::HttpProxy, "proxy.example", 81},
        {"http://[::1", false, QNetworkProxy::DefaultProxy, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        QNetworkAccessManager manager;
        EXPECT_EQ(ProxySetup::apply(&manager, c.text), c.valid);
        const QNetworkProxy proxy = manager.proxy();
        EXPECT_EQ(proxy.type(), c.type);
        if (c.type == QNetworkProxy::HttpProxy) {
            EXPECT_EQ(proxy.hostName(), c.host);
            EXPECT_EQ(proxy.port(), c.port);
            EXPECT_TRUE(proxy.user().isEmpty());
            EXPECT_TRUE(proxy.password().isEmpty());
        }
    }
    EXPECT_EQ(ProxySetup::invalidProxyMessage("http://[::1"),
              "'http://[::1' is an invalid proxy specification");
}

// With the test server as proxy, the request for the file server's URL
// arrives there in proxy form.
TEST(ProxySetupTest, DownloadsGoThroughTheProxy)
{
    TestHttpServer proxy;
    ASSERT_TRUE(proxy.start());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = "http://files.quillcast.invalid/images/5/sec/f.bin";
    proxy.setResponse(target, 200, "via proxy");

    QNetworkAccessManager manager;
    ASSERT_TRUE(ProxySetup::apply(&manager, proxy.baseUrl()));
    DownloadTaskSpecification task(&manager, FileServer("http://files.quillcast.invalid/images/"),
                                   "sec/f.bin", 5, dir.filePath("f.bin"), -1);
    task.execute();
    waitForEnd(task);

    EXPECT_EQ(task.state, TASK_FINISHED);
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests.first().target, target.toUtf8());
    QFile file(dir.filePath("f.bin"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "via proxy");
}

} // namespace
