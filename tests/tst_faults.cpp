#include "receiverprocess.h"
#include "testfiles.h"
#include "uploaderrun.h"

#include <QCryptographicHash>
#include <QtTest>

namespace {

QStringList arguments(const QString &url, const QString &path, qint64 start, qint64 end,
                      const QString &token = QStringLiteral("token"))
{
    return { url, token, path, QString::number(start), QString::number(end), QString(), QString(), QStringLiteral("false") };
}

QList<QByteArray> progressLines(const QByteArray &output)
{
    QList<QByteArray> lines;
    for (const QByteArray &line : output.split('\n'))
        if (line.startsWith(" >> Progress:"))
            lines << line;
    return lines;
}

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void serverFaults_data();
    void serverFaults();
    void progressSteps_data();
    void progressSteps();
    void replyShapes_data();
    void replyShapes();
    void replyCutShort();
    void fileGivesLess_data();
    void fileGivesLess();
    void wholeFileRoundTrip();
    void oddArguments_data();
    void oddArguments();
    void ipv6Loopback();

private:
    RandomFile testFile;
};

void TestFaults::initTestCase()
{
    QVERIFY(testFile.create(4 << 20, 7));
}

void TestFaults::serverFaults_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("exitCode");

    auto status = [](int code) { return QStringList{ QStringLiteral("--status"), QString::number(code) }; };
    // Qt reports a reset as closed (2) or as unknown (99), depending on when it reads it.
    QTest::newRow("reset halfway through the body") << QStringList{ QStringLiteral("--fault"), QStringLiteral("reset-mid-body") } << -1 << 75;
    // Qt reads an answer sent before it finished sending only when the socket took the whole body
    // (on a busy machine): then it is the 413, else a reset.
    QTest::newRow("413 before reading the body") << QStringList{ QStringLiteral("--fault"), QStringLiteral("early-413") } << -1 << 75;
    QTest::newRow("413") << status(413) << 299 << 1;
    QTest::newRow("401") << status(401) << 204 << 1;
    QTest::newRow("403") << status(403) << 201 << 1;
    QTest::newRow("404") << status(404) << 203 << 1;
    QTest::newRow("408") << status(408) << 299 << 75;
    QTest::newRow("429") << status(429) << 299 << 75;
    QTest::newRow("500") << status(500) << 401 << 75;
    QTest::newRow("501") << status(501) << 402 << 1;
    QTest::newRow("503") << status(503) << 403 << 75;
    QTest::newRow("504") << status(504) << 499 << 75;
}

// Never status 0 when the chunk was not taken whole; 75 only when sending again may pass.
void TestFaults::serverFaults()
{
    QFETCH(QStringList, options);
    QFETCH(int, error);
    QFETCH(int, exitCode);
    ReceiverProcess receiver(options);
    QVERIFY(receiver.isListening());
    const UploaderRun run = UploaderRun::run(arguments(receiver.url(), testFile.path(), 0, testFile.content().size()));
    QVERIFY(run.finished);
    const bool earlyAnswerRead = options.contains(QStringLiteral("early-413")) && run.exitCode == 1;
    QVERIFY2(run.exitCode == exitCode || earlyAnswerRead, run.errorOutput.constData());
    // The status replies come after a body read in full; the faults cut it short.
    QCOMPARE(receiver.storedCount(), options.first() == QLatin1String("--status") ? 1 : 0);
    const QByteArray ending = run.lastLines(2);
    if (earlyAnswerRead)
        QCOMPARE(ending, QByteArray(" >> Reply Error #: 299 \n >> Exit with error! \n"));
    else if (error < 0)
        QVERIFY2(QRegularExpression(QStringLiteral("^ >> Reply Error #: [1-9][0-9]* \n >> Exit with error! \n$"))
                     .match(QString::fromUtf8(ending)).hasMatch(), ending.constData());
    else
        QCOMPARE(ending, " >> Reply Error #: " + QByteArray::number(error) + " \n >> Exit with error! \n");
}

void TestFaults::progressSteps_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::newRow("as fast as loopback goes") << QStringList() << qint64(512) << qint64(testFile.content().size());
    QTest::newRow("a server that reads slowly") << QStringList{ QStringLiteral("--fault"), QStringLiteral("slow-read") } << qint64(100)
                                                << qint64(3000100);
}

// Every ten-percent step shows, once and in order, however the body goes out.
void TestFaults::progressSteps()
{
    QFETCH(QStringList, options);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    ReceiverProcess receiver(options);
    QVERIFY(receiver.isListening());
    const UploaderRun run = UploaderRun::run(arguments(receiver.url(), testFile.path(), start, end));
    QCOMPARE(run.exitCode, 0);
    QList<QByteArray> expected;
    for (int percent = 10; percent <= 100; percent += 10)
        expected << " >> Progress:  " + QByteArray::number(percent) + ' ';
    QCOMPARE(progressLines(run.errorOutput), expected);
    QCOMPARE(receiver.storedBody(1), testFile.content().mid(int(start), int(end - start)));
}

void TestFaults::replyShapes_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("idleTimeout");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("ending");

    const QString reply = testFile.pathOf(QStringLiteral("reply.json"));
    QVERIFY(writeTestFile(reply, "{\"status_code\":201,\"pad\":\"" + QByteArray(5 << 20, 'p') + "\"}"));
    auto split = [](const QString &text) { return text.split(QLatin1Char('|')); };
    const QByteArray parsed = " >> status_code =  201 \n";
    QTest::newRow("five megabytes, shown but not parsed") << split(QStringLiteral("--bare|--body-file|") + reply) << "" << 0
                                                          << QByteArray(" >> status_code not read: reply over 1048576 Byte \n");
    QTest::newRow("trickling in") << split(QStringLiteral("--fault=trickle-reply")) << "" << 0 << parsed;
    QTest::newRow("deflate as a zlib stream") << split(QStringLiteral("--encoding|deflate")) << "" << 0 << parsed;
    QTest::newRow("deflate without a header") << split(QStringLiteral("--encoding|raw-deflate")) << "" << 0 << parsed;
    QTest::newRow("gzip claimed, not gzip") << split(QStringLiteral("--encoding|not-gzip")) << "" << 0 << parsed;
    QTest::newRow("gzip inflating past the cap") << split(QStringLiteral("--encoding|gzip|--reply-size|67108865")) << "" << 1
        << QByteArray(" >> Reply too large: more than 67108864 Byte \n >> Reply Error #: 5 \n >> Exit with error! \n");
    // Qt stores them on the program's thread, with a search over those already stored.
    // The watchdog ends it when Qt holds that thread; otherwise the reply is aborted.
    QTest::newRow("headers that hold the program's thread") << split(QStringLiteral("--many-headers|60000")) << "1" << 75
        << QByteArray(" >> Timed out: no data moved for 1 seconds \n");
}

// Whatever the server answers, the run ends with one clear line and never crashes.
void TestFaults::replyShapes()
{
    QFETCH(QStringList, options);
    QFETCH(QString, idleTimeout);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, ending);
    ReceiverProcess receiver(options);
    QVERIFY(receiver.isListening());
    QProcessEnvironment environment = UploaderRun::defaultEnvironment();
    environment.insert(QStringLiteral("UPLOADER_IDLE_TIMEOUT"), idleTimeout);
    const UploaderRun run = UploaderRun::run(arguments(receiver.url(), testFile.path(), 0, 1000), environment);
    QVERIFY2(run.exitCode == exitCode, run.errorOutput.right(2000).constData());
    if (exitCode == 0)
        QVERIFY2(run.errorOutput.contains("\" \n" + ending + " >> reply header pairs: "), run.errorOutput.right(2000).constData());
    else
        QVERIFY2(run.errorOutput.contains(ending) && run.errorOutput.endsWith(" >> Exit with error! \n"), run.errorOutput.right(2000).constData());
}

// Qt took such a reply as complete in 4 runs of 20 (Qt 6: 1 of 20).
void TestFaults::replyCutShort()
{
    ReceiverProcess receiver({ QStringLiteral("--fault"), QStringLiteral("short-body") });
    QVERIFY(receiver.isListening());
    for (int i = 0; i < 10; ++i) {
        const UploaderRun run = UploaderRun::run(arguments(receiver.url(), testFile.path(), 0, 10));
        QVERIFY2(run.exitCode == 75, run.errorOutput.constData());
        QVERIFY2(run.errorOutput.contains(" >> Reply cut short: 33 of 40 Byte \n") || run.errorOutput.contains(" >> Reply Error #: "),
                 run.errorOutput.constData());
    }
}

void TestFaults::fileGivesLess_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<qint64>("end");
    // The kernel states 4096 bytes for its attribute files and gives a few.
    const QString pseudoFile = QStringLiteral("/sys/devices/system/cpu/online");
    if (QFileInfo(pseudoFile).size() >= 100)
        QTest::newRow("pseudo-file stating more than it gives") << pseudoFile << qint64(100);
    QTest::newRow("file truncated while it is sent") << testFile.pathOf(QStringLiteral("shrinking.bin")) << qint64(32 << 20);
}

// The request is given up before the body is complete, and the run fails.
void TestFaults::fileGivesLess()
{
    QFETCH(QString, file);
    QFETCH(qint64, end);
    QStringList options;
    if (file.startsWith(testFile.folder())) {
        QVERIFY(writeTestFile(file, QByteArray(int(end), 's')));
        options << QStringLiteral("--truncate") << file;
    }
    ReceiverProcess receiver(options);
    QVERIFY(receiver.isListening());
    const UploaderRun run = UploaderRun::run(arguments(receiver.url(), file, 0, end));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    const QByteArray ending = run.lastLines(3);
    QVERIFY2(QRegularExpression(QStringLiteral("^ >> Cannot read input file. \n >> Reply Error #: [1-9][0-9]* \n >> Exit with error! \n$"))
                 .match(QString::fromUtf8(ending)).hasMatch(), ending.constData());
    QCOMPARE(receiver.storedCount(), 0);
}

void TestFaults::wholeFileRoundTrip()
{
    const qint64 size = 100 * 1000 * 1000 + 12345;
    QFile file(testFile.pathOf(QStringLiteral("large.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCryptographicHash sent(QCryptographicHash::Sha256);
    for (qint64 written = 0; written < size;) {
        const QByteArray block = testFile.content().left(int(qMin<qint64>(testFile.content().size() - 3, size - written)));
        file.write(block);
        sent.addData(block);
        written += block.size();
    }
    file.close();

    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    const QList<qint64> cuts = { 0, 1, 4096, 17000001, 17000002, 50000000, 83333333, 99999999, size };
    for (int i = 0; i + 1 < cuts.size(); ++i) {
        const UploaderRun run = UploaderRun::run(arguments(receiver.url(), file.fileName(), cuts.at(i), cuts.at(i + 1)));
        QVERIFY2(run.exitCode == 0, run.errorOutput.constData());
    }
    QCOMPARE(receiver.storedCount(), cuts.size() - 1);
    QCryptographicHash received(QCryptographicHash::Sha256);
    for (int i = 1; i < cuts.size(); ++i)
        received.addData(receiver.storedBody(i));
    QCOMPARE(received.result().toHex(), sent.result().toHex());
}

void TestFaults::oddArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("lastLine");
    QTest::addColumn<int>("stored");

    const QString url = QStringLiteral("RECEIVER");
    const QString emptyFile = testFile.pathOf(QStringLiteral("empty file"));
    QFile(emptyFile).open(QIODevice::WriteOnly);

    QTest::newRow("empty path") << arguments(url, QString(), 0, 0) << 1 << QByteArray(" >> Failed Upload. ") << 0;
    QTest::newRow("empty file, empty range") << arguments(url, emptyFile, 0, 0) << 0 << QByteArray(" >> Bye... ") << 1;
    QTest::newRow("empty file, one byte") << arguments(url, emptyFile, 0, 1) << 1 << QByteArray(" >> Failed Upload. ") << 0;
    QTest::newRow("range to the very end") << arguments(url, testFile.path(), testFile.content().size() - 1, testFile.content().size()) << 0
                                           << QByteArray(" >> Bye... ") << 1;
    QTest::newRow("start at the 64-bit limit") << arguments(url, testFile.path(), std::numeric_limits<qint64>::max(),
                                                            std::numeric_limits<qint64>::max())
                                               << 1 << QByteArray(" >> Failed Upload. ") << 0;
    QTest::newRow("user and password in the address")
        << arguments(QStringLiteral("http://user:p%40ss@RECEIVER_HOST/upload"), testFile.path(), 0, 10) << 0 << QByteArray(" >> Bye... ") << 1;
    QTest::newRow("very long token") << arguments(url, testFile.path(), 0, 10, QString(100000, QLatin1Char('k'))) << 0
                                     << QByteArray(" >> Bye... ") << 1;
    QTest::newRow("token with NUL-free control") << arguments(url, testFile.path(), 0, 10, QStringLiteral("a\x1b[31m"))
                                                 << 2 << QByteArray(" >> Invalid api_token. ") << 0;
}

void TestFaults::oddArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, lastLine);
    QFETCH(int, stored);
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    for (QString &argument : arguments) {
        argument.replace(QLatin1String("RECEIVER_HOST"), QStringLiteral("127.0.0.1:%1").arg(receiver.port()));
        if (argument == QLatin1String("RECEIVER"))
            argument = receiver.url();
    }
    const UploaderRun run = UploaderRun::run(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.lastLines(1), lastLine + '\n');
    QCOMPARE(receiver.storedCount(), stored);
    if (stored == 1 && arguments.at(1).size() > 1000) {
        const QList<QByteArray> headers = receiver.storedHeaderLines(1);
        QVERIFY(headers.contains("X_ZORV_API_TOKEN: " + arguments.at(1).toUtf8()));
    }
}

void TestFaults::ipv6Loopback()
{
    ReceiverProcess receiver({ QStringLiteral("--host"), QStringLiteral("::1") });
    if (!receiver.isListening())
        QSKIP("This machine has no IPv6 loopback.");
    const UploaderRun run = UploaderRun::run(
        arguments(QStringLiteral("http://[::1]:%1/upload").arg(receiver.port()), testFile.path(), 10, 20));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(receiver.storedBody(1), testFile.content().mid(10, 10));
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
