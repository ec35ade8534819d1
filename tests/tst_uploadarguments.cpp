#include "uploadarguments.h"
#include "messagecapture.h"

#include <QtTest>

class TestUploadArguments : public QObject
{
    Q_OBJECT

private slots:
    void init() { capture.reset(new MessageCapture); }
    void cleanup() { capture.reset(); }

    void commandLine_data();
    void commandLine();

private:
    QScopedPointer<MessageCapture> capture;
};

void TestUploadArguments::commandLine_data()
{
    QTest::addColumn<QList<QByteArray>>("arguments");
    QTest::addColumn<QString>("message");

    const QList<QByteArray> good = { "uploader", "http://127.0.0.1:1/", "token", "file", "0", "10", "proxy", "3128", "true" };
    auto with = [&good](int index, const QByteArray &value) {
        QList<QByteArray> arguments = good;
        arguments[index] = value;
        return arguments;
    };
    const QString usage = QStringLiteral(
        " >> Usage: uploader url api_token file_path start_offset end_offset proxy_host proxy_port use_proxy ");

    QTest::newRow("valid") << good << QString();
    QTest::newRow("ninth argument ignored") << (QList<QByteArray>(good) << "extra") << QString();
    QTest::newRow("none") << QList<QByteArray>{ "uploader" } << usage;
    QTest::newRow("seven") << good.mid(0, 8) << usage;
    QTest::newRow("token with CR LF") << with(2, "a\r\nX-Evil: 1") << QStringLiteral(" >> Invalid api_token. ");
    QTest::newRow("token with DEL") << with(2, "a\x7f") << QStringLiteral(" >> Invalid api_token. ");
    QTest::newRow("token with tab") << with(2, "a\tb\xc3\xa9") << QStringLiteral(" >> Invalid api_token. ");
    QTest::newRow("token with UTF-8") << with(2, "ab\xc3\xa9") << QString();
    QTest::newRow("start with letters") << with(4, "12ab") << QStringLiteral(" >> Invalid start_offset: \"12ab\" ");
    QTest::newRow("empty start") << with(4, "") << QStringLiteral(" >> Invalid start_offset: \"\" ");
    QTest::newRow("end too large") << with(5, "9223372036854775808")
                                   << QStringLiteral(" >> Invalid end_offset: \"9223372036854775808\" ");
    QTest::newRow("port above 16 bits") << with(7, "65616") << QStringLiteral(" >> Invalid proxy_port: \"65616\" ");
    QTest::newRow("port zero") << with(7, "0") << QStringLiteral(" >> Invalid proxy_port: \"0\" ");
    QTest::newRow("port letters") << with(7, "http") << QStringLiteral(" >> Invalid proxy_port: \"http\" ");
    QTest::newRow("port unused without proxy") << with(8, "True") << QString();
    QList<QByteArray> unusedPort = with(7, "junk");
    unusedPort[8] = "false";
    QTest::newRow("bad port, proxy off") << unusedPort << QString();
    // Qt's tolerant parsing would post these elsewhere or to nowhere.
    auto badUrl = [](const QByteArray &url) { return QStringLiteral(" >> Invalid url: \"") + QString::fromLocal8Bit(url) + QStringLiteral("\" "); };
    QTest::newRow("url port above 16 bits") << with(1, "http://127.0.0.1:99999/upload") << badUrl("http://127.0.0.1:99999/upload");
    QTest::newRow("url port zero") << with(1, "http://127.0.0.1:0/") << badUrl("http://127.0.0.1:0/");
    QTest::newRow("url port with letters") << with(1, "https://127.0.0.1:80x/") << badUrl("https://127.0.0.1:80x/");
    QTest::newRow("url not UTF-8") << with(1, "http://h/\xff") << badUrl("http://h/\xff");
    QTest::newRow("url with a space") << with(1, "http://exa mple.com/") << badUrl("http://exa mple.com/");
    QTest::newRow("url bracket left open") << with(1, "http://[") << badUrl("http://[");
    QTest::newRow("url other scheme") << with(1, "gopher://127.0.0.1/") << badUrl("gopher://127.0.0.1/");
    QTest::newRow("url without scheme") << with(1, "127.0.0.1:9/upload") << badUrl("127.0.0.1:9/upload");
    QTest::newRow("url without host") << with(1, "http:///upload") << badUrl("http:///upload");
    QTest::newRow("url empty") << with(1, "") << badUrl("");
    QTest::newRow("url port empty") << with(1, "http://127.0.0.1:/") << badUrl("http://127.0.0.1:/");
    QTest::newRow("url password not shown") << with(1, "http://user:s3cr3tpw@127.0.0.1:99999/")
                                            << badUrl("http://user:***@127.0.0.1:99999/");
    // Mistyped, an address has no authority to find the password in.
    QTest::newRow("password, one slash") << with(1, "http:/user:pw@h/") << badUrl("http:/user:***@h/");
    QTest::newRow("password, no scheme") << with(1, "user:pw@h:1/") << badUrl("user:***@h:1/");
    QTest::newRow("password, slashes only") << with(1, "//user:pw@h/") << badUrl("//user:***@h/");
    QTest::newRow("password, no colon after the scheme") << with(1, "http//user:pw@h/") << badUrl("http//user:***@h/");
    QTest::newRow("password, three slashes") << with(1, "http:///user:pw@h/") << badUrl("http:///user:***@h/");
    QTest::newRow("password, no slashes") << with(1, "https:user:pw@h/") << badUrl("https:user:***@h/");
    QTest::newRow("password, backslashes") << with(1, "http:\\\\user:pw@h/") << badUrl("http:\\\\user:***@h/");
    QTest::newRow("password holding a question mark") << with(1, "http://user:p?w@h/") << badUrl("http://user:***@h/");
    QTest::newRow("url host name over 253") << with(1, "http://" + QByteArray(50, 'a') + '.' + QByteArray(50, 'b') + '.' + QByteArray(50, 'c')
                                                       + '.' + QByteArray(50, 'd') + '.' + QByteArray(50, 'e') + "/")
                                            << badUrl("http://" + QByteArray(50, 'a') + '.' + QByteArray(50, 'b') + '.' + QByteArray(50, 'c')
                                                      + '.' + QByteArray(50, 'd') + '.' + QByteArray(50, 'e') + "/");
    QTest::newRow("url label over 63") << with(1, "http://" + QByteArray(64, 'a') + ".example/")
                                       << badUrl("http://" + QByteArray(64, 'a') + ".example/");
    QTest::newRow("url label of 63") << with(1, "http://" + QByteArray(63, 'a') + ".example/") << QString();
    QTest::newRow("all empty") << QList<QByteArray>{ "uploader", "", "", "", "", "", "", "", "" } << QStringLiteral(" >> Invalid start_offset: \"\" ");
    QTest::newRow("url scheme in capitals") << with(1, "HTTPS://[::1]:65535/a%20b?c=d") << QString();
    QTest::newRow("proxy host empty") << with(6, "") << QStringLiteral(" >> Invalid proxy_host: \"\" ");
    QTest::newRow("proxy host bracket left open") << with(6, "[::1") << QStringLiteral(" >> Invalid proxy_host: \"[::1\" ");
    QTest::newRow("proxy host with a user, password hidden") << with(6, "user:pw@host") << QStringLiteral(" >> Invalid proxy_host: \"user:***@host\" ");
    QTest::newRow("proxy host with a scheme") << with(6, "http://host") << QStringLiteral(" >> Invalid proxy_host: \"http://host\" ");
    QTest::newRow("proxy host with a blank") << with(6, "host ") << QStringLiteral(" >> Invalid proxy_host: \"host \" ");
    QTest::newRow("proxy host, a label that starts with a dash") << with(6, "-.example") << QStringLiteral(" >> Invalid proxy_host: \"-.example\" ");
    QTest::newRow("proxy host, an empty label") << with(6, "proxy..example") << QStringLiteral(" >> Invalid proxy_host: \"proxy..example\" ");
    QTest::newRow("proxy host, a name ending with its dot") << with(6, "proxy.example.") << QString();
    QTest::newRow("proxy host, IPv6 with zone") << with(6, "fe80::1%eth0") << QString();
    QList<QByteArray> twoBad = with(4, "x");
    twoBad[2] = "\n";
    QTest::newRow("first bad one is reported") << twoBad << QStringLiteral(" >> Invalid api_token. ");
}

void TestUploadArguments::commandLine()
{
    QFETCH(QList<QByteArray>, arguments);
    QFETCH(QString, message);
    QVector<const char *> argv;
    for (const QByteArray &argument : arguments)
        argv << argument.constData();
    argv << nullptr;

    UploadArguments parsed;
    QCOMPARE(parsed.parse(arguments.size(), argv.constData()), message.isEmpty());
    QCOMPARE(capture->lines(), message.isEmpty() ? QStringList() : QStringList() << message);
    if (message.isEmpty()) {
        QCOMPARE(parsed.api_token, arguments.at(2));
        QCOMPARE(parsed.start_offset, qint64(0));
        QCOMPARE(parsed.end_offset, qint64(10));
    }
}

QTEST_GUILESS_MAIN(TestUploadArguments)
#include "tst_uploadarguments.moc"
