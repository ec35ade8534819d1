#include "fileuploadoptions.h"
#include "ownedprocess.h"
#include "receiverprocess.h"
#include "refusingport.h"
#include "scopedenvironment.h"
#include "testfiles.h"
#include "testpaths.h"
#include "uploaderrun.h"

#include <QtTest>

#include <zlib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The bodies the receiver stored for each chunk index, in the order they came.
QMap<int, QList<QByteArray>> bodiesByIndex(const ReceiverProcess &receiver, QList<int> *order = nullptr)
{
    QMap<int, QList<QByteArray>> bodies;
    for (int i = 1; i <= receiver.storedCount(); ++i) {
        const QByteArray requestLine = receiver.storedHeaderLines(i).value(0);
        const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("/chunk/(\\d+)")).match(QString::fromLatin1(requestLine));
        const int index = match.hasMatch() ? match.captured(1).toInt() : -1;
        bodies[index] << receiver.storedBody(i);
        if (order)
            *order << index;
    }
    return bodies;
}

int journalChunks(const QString &path)
{
    QFile journal(path);
    return journal.open(QIODevice::ReadOnly) ? journal.readAll().count('\n') - 1 : -1;
}

} // namespace

class TestUploadFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void runs_data();
    void runs();
    void refusedPaths_data();
    void refusedPaths();

private:
    RandomFile testFile;
};

void TestUploadFile::initTestCase()
{
    QVERIFY(testFile.create(1000000, 11, QStringLiteral("whole.bin")));
}

void TestUploadFile::runs_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("receiverOptions");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    // Chunks stored at the end, and each stored chunk's number of posts; -1 leaves one unchecked.
    QTest::addColumn<int>("chunksStored");
    QTest::addColumn<QByteArray>("lastLine");
    // A line the run prints, up to the seconds it ends with.
    QTest::addColumn<QByteArray>("shown");

    const QStringList chunks = { QStringLiteral("--chunk-size"), QStringLiteral("64K") };
    auto with = [&chunks](const QString &more) { return chunks + more.split(QLatin1Char(' '), Qt::SkipEmptyParts); };
    auto receiver = [](const QString &options) { return options.split(QLatin1Char(' '), Qt::SkipEmptyParts); };
    QTest::newRow("every chunk once, four at a time") << "plain" << QStringList() << with(QString()) << 0 << 16 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("one at a time, in order") << "ordered" << QStringList() << with(QStringLiteral("--parallel 1")) << 0 << 16
                                             << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("chunk as large as the file") << "plain" << QStringList() << QStringList{ QStringLiteral("--chunk-size"), QStringLiteral("1M") }
                                                << 0 << 1 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("empty file, one empty chunk") << "empty" << QStringList() << with(QString()) << 0 << 1 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("transient failure retried") << "plain" << receiver(QStringLiteral("--fail-path /chunk/3? --fail-times 1"))
                                               << with(QString()) << 0 << 16 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("transient failure that lasts, the rest goes on")
        << "plain" << receiver(QStringLiteral("--fail-path /chunk/3? --fail-status 503")) << with(QStringLiteral("--retries 1")) << 75 << 15
        << QByteArray(" >> Exit with error! ") << QByteArray(" >> Chunk 3 [196608, 262144): HTTP 503 Failing, retrying in 1 seconds: attempt 2 of 2 ");
    QTest::newRow("no retry once the retry time is spent")
        << "plain" << receiver(QStringLiteral("--fail-path /chunk/3? --fail-times 1")) << with(QStringLiteral("--retry-time 0")) << 75 << 15
        << QByteArray(" >> Exit with error! ") << QByteArray(" >> Chunk 3 [196608, 262144): HTTP 503 Failing, Reply Error #: 403, status 75, ");
    QTest::newRow("no retry past the run's time") << "plain" << receiver(QStringLiteral("--fail-path /chunk/3? --fail-times 1 --fail-header Retry-After:60"))
        << with(QStringLiteral("--max-time 50")) << 75 << 15 << QByteArray(" >> Exit with error! ") << QByteArray(" >> Chunk 3 [196608, 262144): HTTP 503 Failing, Reply Error #: 403, status 75, ");
    // Chunk 0 waits 1 s; chunk 3, failing after that, still has its own 2 s for its wait of 1 s, which a
    // time shared by the run would end past 2 s.
    QTest::newRow("retry time counted per chunk")
        << "plain" << receiver(QStringLiteral("--fail-first 1 --fail-path /chunk/3? --fail-times 1 --fail-header Retry-After:1"))
        << with(QStringLiteral("--parallel 1 --retry-time 2")) << 0 << 16 << QByteArray(" >> Bye... ")
        << QByteArray(" >> Chunk 3 [196608, 262144): HTTP 503 Failing, retrying in 1 seconds: attempt 2 of 6 ");
    QTest::newRow("--max-time ends the run, the journal kept")
        << "timed" << receiver(QStringLiteral("--hold-after 5")) << with(QStringLiteral("--parallel 1 --max-time 2")) << 75 << 5
        << QByteArray(" >> Exit with error! ") << QByteArray(" >> Timed out: the run took over 2 seconds \n >> Chunks: 5 stored, 0 failed, ");
    QTest::newRow("--result that cannot be written") << "plain" << QStringList() << with(QStringLiteral("--parallel 1 --result /dev/full")) << 1 << 1
                                                      << QByteArray(" >> Exit with error! ") << QByteArray(" >> Cannot write --result: \"/dev/full\" ");
    QTest::newRow("no token: the header goes empty") << "no token" << QStringList() << with(QString()) << 0 << 16 << QByteArray(" >> Bye... ")
                                                     << QByteArray();
    QTest::newRow("permanent failure stops new chunks")
        << "stops" << receiver(QStringLiteral("--fail-path /chunk/2? --fail-status 404")) << with(QStringLiteral("--parallel 1")) << 1 << 2
        << QByteArray(" >> Exit with error! ") << QByteArray(" >> Chunk 2 [131072, 196608): HTTP 404 Failing, Reply Error #: 203, status 1, ");
    QTest::newRow("paced by --limit-rate") << "plain" << QStringList() << with(QStringLiteral("--limit-rate 4M")) << 0 << 16
                                           << QByteArray(" >> Bye... ") << QByteArray();
    // Each chunk alone needs 2 s; one held back by the others' share of the rate is not idle.
    QTest::newRow("chunks waiting for the rate are not idle")
        << "paced small" << QStringList() << QStringList{ QStringLiteral("--chunk-size"), QStringLiteral("4K"), QStringLiteral("--limit-rate"),
                                                          QStringLiteral("2K"), QStringLiteral("--retries"), QStringLiteral("0") }
        << 0 << 4 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("SIGTERM amid small chunks: --result keeps every line and the summary")
        << "busy terminate" << QStringList() << QStringList{ QStringLiteral("--chunk-size"), QStringLiteral("64"), QStringLiteral("--parallel"),
                                                             QStringLiteral("16") }
        << 143 << -1 << QByteArray(" >> Exit with error! ") << QByteArray();
    QTest::newRow("--limit-rate zero") << "usage" << QStringList() << with(QStringLiteral("--limit-rate 0")) << 2 << 0
                                       << QByteArray(" >> Invalid --limit-rate: \"0\" ") << QByteArray();
    // A 2xx before the whole chunk went out: libcurl stops sending and calls the transfer done. The
    // receiver's buffers hold less than the half of 32 MiB that it has not read when it answers.
    const QByteArray early = " >> Chunk 0 [0, 33554432): HTTP 201 Created, Reply Error #: 2, status 75, ";
    QTest::newRow("early 201 with Connection: close: not journaled")
        << "early" << receiver(QStringLiteral("--fault early-answer")) << QStringList{ QStringLiteral("--chunk-size"), QStringLiteral("32M"),
                                                                                  QStringLiteral("--retries"), QStringLiteral("0") }
        << 75 << 0 << QByteArray(" >> Exit with error! ") << early;
    QTest::newRow("early 201 in HTTP/1.0: not journaled")
        << "early" << receiver(QStringLiteral("--fault early-answer-http10"))
        << QStringList{ QStringLiteral("--chunk-size"), QStringLiteral("32M"), QStringLiteral("--retries"), QStringLiteral("0") } << 75 << 0
        << QByteArray(" >> Exit with error! ") << early;
    QTest::newRow("early 201 without a length, ended by the server's close: not journaled")
        << "early" << receiver(QStringLiteral("--fault early-answer-no-length"))
        << QStringList{ QStringLiteral("--chunk-size"), QStringLiteral("32M"), QStringLiteral("--retries"), QStringLiteral("0") } << 75 << 0
        << QByteArray(" >> Exit with error! ") << early;
    // The receiver stands in for the proxy, and the address's port refuses: only through the proxy can a chunk arrive.
    QTest::newRow("--proxy with NO_PROXY=*: every chunk through the proxy")
        << "proxy NO_PROXY=*" << QStringList() << with(QStringLiteral("--retries 0")) << 0 << 16 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("--proxy with no_proxy=127.0.0.1: every chunk through the proxy")
        << "proxy no_proxy=127.0.0.1" << QStringList() << with(QStringLiteral("--retries 0")) << 0 << 16 << QByteArray(" >> Bye... ")
        << QByteArray();
    // Four replies of 60 MiB at once would take the run past its memory bound (exit 1, nothing
    // in --result): the replies share a budget, and those that cannot get their share are sent again.
    QTest::newRow("replies of 60 MiB to four chunks at once: within the memory bound")
        << "plain" << receiver(QStringLiteral("--reply-size 62914560")) << QStringList{ QStringLiteral("--chunk-size"), QStringLiteral("256K") }
        << 0 << 4 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("server closes each kept connection") << "plain" << receiver(QStringLiteral("--close-after-reply"))
                                                        << with(QString()) << 0 << 16 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("killed, then resumed") << "resume" << receiver(QStringLiteral("--hold-after 5 --hold-file ") + testFile.pathOf(QStringLiteral("hold")))
                                          << with(QStringLiteral("--parallel 2"))
                                          << 0 << 16 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("SIGTERM ends with 143") << "terminate" << receiver(QStringLiteral("--hold-after 5")) << with(QStringLiteral("--parallel 2"))
                                           << 143 << 5 << QByteArray(" >> Exit with error! ") << QByteArray();
    QTest::newRow("soak: 503, drops and resets at random, killed twice")
        << "soak" << receiver(QStringLiteral("--chaos 27")) << with(QStringLiteral("--chunk-size 16K --retries 1")) << 0 << 62
        << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("SIGTERM while the result's reader reads nothing")
        << "stalled reader" << receiver(QStringLiteral("--long-header 100000")) << with(QStringLiteral("--parallel 1")) << 143 << -1
        << QByteArray(" >> Exit with error! ") << QByteArray(" >> Cannot write --result: ");
    QTest::newRow("complete journal ends at once") << "again" << QStringList() << with(QString()) << 0 << 16
                                                   << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("changed file refused") << "changed" << QStringList() << with(QString()) << 2 << 16
                                          << QByteArray(" >> Journal not usable: its mtime_ns differs from this run's; --restart sends every chunk again ") << QByteArray();
    QTest::newRow("changed, refused: --result ends with this run's summary") << "changed result" << QStringList() << with(QString()) << 2 << 16
        << QByteArray(" >> Journal not usable: its mtime_ns differs from this run's; --restart sends every chunk again ") << QByteArray();
    QTest::newRow("a /proc file, its size 0: refused") << "proc" << QStringList() << with(QString()) << 1 << 0
        << QByteArray(" >> Cannot read input file: its size is 0 but it holds bytes ") << QByteArray();
    // Standard error a pipe whose reader has gone before the run starts.
    const QString fifo = testFile.pathOf(QStringLiteral("console.fifo"));
    QTest::newRow("a console nobody reads: the run goes on") << QStringLiteral("mkfifo %1 && exec 4<>%1 2>%1 4<&-").arg(fifo) << QStringList()
                                                            << with(QString()) << 0 << 16 << QByteArray() << QByteArray();
    QTest::newRow("changed in place, modification time set back")
        << "rewritten" << QStringList() << with(QString()) << 2 << 16
        << QByteArray(" >> Journal not usable: its ctime_ns differs from this run's; --restart sends every chunk again ") << QByteArray();
    QTest::newRow("changed while it was sent: that chunk not journaled")
        << "plain" << receiver(QStringLiteral("--touch ") + testFile.path() + QStringLiteral(" --touch-at 3")) << with(QStringLiteral("--parallel 1")) << 1 << 2
        << QByteArray(" >> Exit with error! ") << QByteArray();
    QTest::newRow("soft open files limit raised for 16 in flight") << "ulimit -S -n 64" << QStringList() << with(QStringLiteral("--parallel 16"))
                                                                    << 0 << 16 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("hard open files limit too low for 16 in flight")
        << "ulimit -n 64" << QStringList() << with(QStringLiteral("--parallel 16")) << 1 << 0
        << QByteArray(" >> Open files limit too low: 64 files, the upload needs 96 files ") << QByteArray();
    QTest::newRow("hard open files limit far too low: the need said once") << "ulimit -n 32" << QStringList() << with(QStringLiteral("--parallel 16")) << 1 << 0 << QByteArray(" >> Open files limit too low: 32 files, the upload needs 96 files ") << QByteArray();
    QTest::newRow("journal in use refused") << "locked" << QStringList() << with(QString()) << 2 << 0
                                            << QByteArray(" >> Journal not usable: \"JOURNAL\" is in use by another run (process PID) ")
                                            << QByteArray();
    QTest::newRow("parallel over 16") << "usage" << QStringList() << with(QStringLiteral("--parallel 17")) << 2 << 0
                                      << QByteArray(" >> Invalid --parallel: \"17\" ") << QByteArray();
    QTest::newRow("--max-time negative") << "usage" << QStringList() << with(QStringLiteral("--max-time -1")) << 2 << 0
                                         << QByteArray(" >> Invalid --max-time: \"-1\" ") << QByteArray();
    QTest::newRow("--token-file over 64 KiB") << "usage" << QStringList() << with(QStringLiteral("--token-file /dev/zero")) << 2 << 0
                                              << QByteArray(" >> Invalid --token-file: \"/dev/zero\" holds more than 65536 bytes ") << QByteArray();
    QTest::newRow("--help-all with arguments: help, nothing sent") << "help" << QStringList() << with(QStringLiteral("--help-all")) << 0 << 0
                                                                   << QByteArray() << QByteArray();
    QTest::newRow("--help-all after an unknown option") << "help" << QStringList() << with(QStringLiteral("--bogus --help-all")) << 0 << 0
                                                       << QByteArray() << QByteArray();
    QTest::newRow("chunk size over 4 GiB") << "usage" << QStringList() << QStringList{ QStringLiteral("--chunk-size"), QStringLiteral("5G") }
                                           << 2 << 0 << QByteArray(" >> Invalid --chunk-size: \"5G\" ") << QByteArray();
    QTest::newRow("template without index or start")
        << "same address" << QStringList() << with(QString()) << 2 << 0
        << QByteArray(" >> Invalid URL_TEMPLATE: neither {index} nor {start}: every chunk would go to the same address ") << QByteArray();
    QTest::newRow("unknown placeholder") << "unknown placeholder" << QStringList() << with(QString()) << 2 << 0
                                         << QByteArray(" >> Invalid URL_TEMPLATE: unknown placeholder {offset} ") << QByteArray();
}

void TestUploadFile::runs()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, receiverOptions);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(int, chunksStored);
    QFETCH(QByteArray, lastLine);
    QFETCH(QByteArray, shown);
    ReceiverProcess receiver(receiverOptions);
    QVERIFY(receiver.isListening());
    const QString file = scenario == QLatin1String("empty")   ? testFile.pathOf(QStringLiteral("empty.bin"))
                         : scenario == QLatin1String("early") ? testFile.pathOf(QStringLiteral("early.bin"))
                         : scenario == QLatin1String("proc")  ? QStringLiteral("/proc/self/status")
                                                              : testFile.path();
    if (scenario == QLatin1String("early")) {
        // 64 MiB of zeros, most of it never on the disk.
        QFile large(file);
        QVERIFY(large.open(QIODevice::WriteOnly | QIODevice::Truncate) && large.resize(qint64(64) << 20));
    } else if (scenario != QLatin1String("proc")) {
        QVERIFY(writeTestFile(file, scenario == QLatin1String("empty") ? QByteArray() : scenario == QLatin1String("paced small") ? testFile.content().left(16384) : testFile.content()));
    }
    const QString journal = file + QStringLiteral(".upload-journal");
    QFile::remove(journal);
    // The receiver takes any credentials; the password must reach neither the journal nor the console.
    QString url = QStringLiteral("http://user:hunter2@127.0.0.1:%1/chunk/{index}?start={start}&end={end}&of={count}").arg(receiver.port());
    if (scenario == QLatin1String("same address"))
        url = QStringLiteral("http://127.0.0.1:%1/chunk?size={size}").arg(receiver.port());
    if (scenario == QLatin1String("unknown placeholder"))
        url += QStringLiteral("&{offset}");
    RefusingPort refusing;
    if (scenario.startsWith(QLatin1String("proxy ")))
        url.replace(QStringLiteral(":%1/").arg(receiver.port()), QStringLiteral(":%1/").arg(refusing.port()));
    QProcessEnvironment environment = UploaderRun::defaultEnvironment();
    // The environment of the tests drops every proxy variable; these rows keep one.
    if (scenario.startsWith(QLatin1String("proxy "))) {
        environment = ScopedEnvironment::with(environment, { scenario.mid(6) });
        options = QStringList{ QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(receiver.port()) } + options;
    }
    const QString resultPath = testFile.pathOf(QStringLiteral("early.jsonl"));
    if (scenario == QLatin1String("early")) {
        QFile::remove(resultPath);
        options = QStringList{ QStringLiteral("--result"), resultPath } + options;
    }
    environment.insert(QStringLiteral("UPLOADER_API_TOKEN"), QStringLiteral("secret"));
    if (scenario == QLatin1String("no token"))
        environment.remove(QStringLiteral("UPLOADER_API_TOKEN"));
    if (scenario == QLatin1String("paced small"))
        environment.insert(QStringLiteral("UPLOADER_IDLE_TIMEOUT"), QStringLiteral("1"));
    const QString results = testFile.pathOf(QStringLiteral("results.jsonl"));
    const QStringList arguments = (scenario == QLatin1String("changed result") ? QStringList{ QStringLiteral("--result"), results } : QStringList())
                                  + options + QStringList{ url, file };

    UploaderRun run;
    QElapsedTimer clock;
    clock.start();
    if (scenario == QLatin1String("resume"))
        QVERIFY(writeTestFile(testFile.pathOf(QStringLiteral("hold")), QByteArray()));
    if (scenario == QLatin1String("resume") || scenario == QLatin1String("terminate")) {
        // The receiver answers five chunks, then holds: the run is ended while two are in flight.
        OwnedProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(UPLOADER_FILE_BINARY), arguments);
        QVERIFY(process.waitForStarted());
        // Two chunks may pass the receiver's count together: the journal stands still once
        // both chunks in flight are held and every answered one is journaled.
        QTRY_VERIFY_WITH_TIMEOUT(receiver.heldCount() >= 2 && journalChunks(journal) == receiver.storedCount(), 60000);
        const int before = journalChunks(journal);
        if (scenario == QLatin1String("resume"))
            process.kill();
        else
            process.terminate();
        QVERIFY(process.waitForFinished(60000));
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.errorOutput = process.readAllStandardError();
        QCOMPARE(journalChunks(journal), before);
        if (scenario == QLatin1String("terminate"))
            chunksStored = before;
        if (scenario == QLatin1String("resume")) {
            QVERIFY(QFile::remove(testFile.pathOf(QStringLiteral("hold"))));
            // A line that names its chunk by a text is ignored; one torn by a crash is dropped, and the next starts clean.
            QFile torn(journal);
            QVERIFY(torn.open(QIODevice::Append));
            torn.write("{\"index\":\"15\",\"start\":983040,\"end\":1000000,\"http_status\":201,\"crc32\":1}\n{\"index\":15,\"sta");
            torn.close();
            run = UploaderRun::run(arguments, environment, QStringLiteral(UPLOADER_FILE_BINARY));
            const QByteArray counts = QByteArray::number(16 - before) + " stored, 0 failed, " + QByteArray::number(before) + " from the journal";
            QVERIFY2(run.errorOutput.contains(counts), run.errorOutput.constData());
            QVERIFY2(run.errorOutput.startsWith(" >> Journal: 1 lines ignored: they record no stored chunk of this file \n"),
                     run.errorOutput.constData());
        }
    } else if (scenario == QLatin1String("busy terminate")) {
        // Chunks end all the time: the signal comes while one is being recorded.
        const QString result = testFile.pathOf(QStringLiteral("busy.jsonl"));
        OwnedProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(UPLOADER_FILE_BINARY), QStringList{ QStringLiteral("--result"), result } + arguments);
        QTRY_VERIFY_WITH_TIMEOUT(journalChunks(journal) >= 100, 60000);
        process.terminate();
        QVERIFY(process.waitForFinished(60000));
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.errorOutput = process.readAllStandardError();
        chunksStored = journalChunks(journal);
        QFile lines(result);
        QVERIFY(lines.open(QIODevice::ReadOnly));
        const QList<QByteArray> written = lines.readAll().trimmed().split('\n');
        QVERIFY2(written.last().startsWith("{\"bytes\":") && written.last().contains("\"exit\":143"), written.last().constData());
        QCOMPARE(int(std::count_if(written.cbegin(), written.cend(), [](const QByteArray &line) { return line.startsWith("{\"attempts\":") && line.contains("\"exit\":0"); })),
                 chunksStored);
    } else if (scenario == QLatin1String("stalled reader")) {
        // The result's reader opened it and reads nothing; each line is over 64 KiB, so the first fills the pipe.
        const QByteArray fifo = QFile::encodeName(testFile.pathOf(QStringLiteral("stalled.fifo")));
        ::unlink(fifo.constData());
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        OwnedProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(UPLOADER_FILE_BINARY), QStringList{ QStringLiteral("--result"), QFile::decodeName(fifo) } + arguments);
        QTRY_VERIFY_WITH_TIMEOUT(journalChunks(journal) >= 1, 60000);
        process.terminate();
        QVERIFY(process.waitForFinished(60000));
        ::close(reader);
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.errorOutput = process.readAllStandardError();
        chunksStored = journalChunks(journal);
    } else if (scenario == QLatin1String("again")) {
        QCOMPARE(UploaderRun::run(arguments, environment, QStringLiteral(UPLOADER_FILE_BINARY)).exitCode, 0);
        run = UploaderRun::run(arguments, environment, QStringLiteral(UPLOADER_FILE_BINARY));
        // Nothing sent: no time and no speed (it was nan).
        QCOMPARE(run.errorOutput, QByteArray(" >> All 16 chunks are in the journal \n >> Chunks: 0 stored, 0 failed, 16 from the journal, of 16 \n"
                                             " >> Bye... \n"));
    } else if (scenario.startsWith(QLatin1String("changed"))) {
        QCOMPARE(UploaderRun::run(arguments, environment, QStringLiteral(UPLOADER_FILE_BINARY)).exitCode, 0);
        QFile touched(file);
        QVERIFY(touched.open(QIODevice::ReadWrite));
        QVERIFY(touched.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
        touched.close();
        run = UploaderRun::run(arguments, environment, QStringLiteral(UPLOADER_FILE_BINARY));
        QFile lines(results);
        if (scenario == QLatin1String("changed result")) {
            QVERIFY(lines.open(QIODevice::ReadOnly));
            const QList<QByteArray> written = lines.readAll().trimmed().split('\n');
            QCOMPARE(written.size(), 18);
            QVERIFY2(written.at(16).contains("\"exit\":0,") && written.last().startsWith("{\"bytes\":0,\"exit\":2,"), written.last().constData());
        }
    } else if (scenario == QLatin1String("rewritten")) {
        QCOMPARE(UploaderRun::run(arguments, environment, QStringLiteral(UPLOADER_FILE_BINARY)).exitCode, 0);
        // As cp -p onto the same inode leaves it: size and modification time kept, to the nanosecond.
        struct stat before = {};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &before), 0);
        QFile rewritten(file);
        QVERIFY(rewritten.open(QIODevice::ReadWrite) && rewritten.write("changed") == 7);
        rewritten.close();
        const struct timespec times[2] = { before.st_atim, before.st_mtim };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);
        run = UploaderRun::run(arguments, environment, QStringLiteral(UPLOADER_FILE_BINARY));
        QVERIFY(writeTestFile(file, testFile.content()));
    } else if (scenario.startsWith(QLatin1String("ulimit")) || scenario.startsWith(QLatin1String("mkfifo"))) {
        run = UploaderRun::run(QStringList{ QStringLiteral("-c"), scenario + QStringLiteral(" && exec \"$0\" \"$@\""),
                                            QStringLiteral(UPLOADER_FILE_BINARY) } + arguments,
                               environment, QStringLiteral("/bin/sh"));
    } else if (scenario == QLatin1String("locked")) {
        QFile held(journal);
        QVERIFY(held.open(QIODevice::WriteOnly));
        QCOMPARE(::flock(held.handle(), LOCK_EX | LOCK_NB), 0);
        run = UploaderRun::run(arguments, environment, QStringLiteral(UPLOADER_FILE_BINARY));
        lastLine.replace("JOURNAL", QFile::encodeName(journal)).replace("PID", QByteArray::number(QCoreApplication::applicationPid()));
    } else if (scenario == QLatin1String("soak")) {
        // Killed as the journal passes 20, then 40 chunks (a fault holds the run for a retry wait of a second), then run until it ends with 0.
        int kills = 0;
        run.exitCode = -1;
        for (int runs = 0; runs < 30 && run.exitCode != 0; ++runs) {
            OwnedProcess process;
            process.setProcessEnvironment(environment);
            process.start(QStringLiteral(UPLOADER_FILE_BINARY), arguments);
            QVERIFY(process.waitForStarted());
            const int killAt = 20 * (kills + 1);
            if (kills < 2
                && QTest::qWaitFor([&] { return journalChunks(journal) >= killAt || process.state() == QProcess::NotRunning; }, 60000)
                && process.state() != QProcess::NotRunning) {
                process.kill();
                ++kills;
            }
            QVERIFY(process.waitForFinished(120000));
            run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
            run.errorOutput = process.readAllStandardError();
            QVERIFY2(run.exitCode == 0 || run.exitCode == 75 || process.exitStatus() == QProcess::CrashExit, run.errorOutput.constData());
        }
        QCOMPARE(kills, 2);
    } else {
        run = UploaderRun::run(arguments, environment, QStringLiteral(UPLOADER_FILE_BINARY));
    }
    QVERIFY2(run.exitCode == exitCode, run.errorOutput.constData());
    if (scenario == QLatin1String("help")) {
        QVERIFY2(run.errorOutput.isEmpty() && run.standardOutput.contains("--max-time <SECONDS>"), run.standardOutput.constData());
        QCOMPARE(receiver.storedCount(), 0);
        return;
    }
    QVERIFY2(run.errorOutput.endsWith(lastLine + '\n') || lastLine.isEmpty(), run.errorOutput.constData());
    QVERIFY2(run.errorOutput.contains(shown), run.errorOutput.constData());
    // Never before its time.
    if (scenario == QLatin1String("timed"))
        QVERIFY2(clock.elapsed() >= 2000, QByteArray::number(clock.elapsed()).constData());
    if (scenario == QLatin1String("no token"))
        QVERIFY(receiver.storedHeaderLines(1).contains("X_ZORV_API_TOKEN: ") || receiver.storedHeaderLines(1).contains("X_ZORV_API_TOKEN:"));
    if (scenario.startsWith(QLatin1String("proxy ")))
        for (int i = 1; i <= receiver.storedCount(); ++i)
            QVERIFY2(receiver.storedHeaderLines(i).value(0).startsWith("POST http://127.0.0.1:" + QByteArray::number(refusing.port()) + "/chunk/"),
                     receiver.storedHeaderLines(i).value(0).constData());
    if (scenario == QLatin1String("early")) {
        // Each chunk's result says why: the bytes that went before the answer.
        QFile results(resultPath);
        QVERIFY(results.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = results.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        for (const QByteArray &line : lines.mid(0, 2)) {
            const QJsonObject chunk = QJsonDocument::fromJson(line).object();
            QCOMPARE(chunk.value(QStringLiteral("exit")).toInt(), 75);
            QCOMPARE(chunk.value(QStringLiteral("error")).toInt(), 2);
            const QString message = chunk.value(QStringLiteral("message")).toString();
            const QRegularExpressionMatch sent
                = QRegularExpression(QStringLiteral("^Reply Error #: 2: answered before the whole chunk was sent: (\\d+) of 33554432 Byte$")).match(message);
            QVERIFY2(sent.hasMatch() && sent.captured(1).toLongLong() < 33554432, qPrintable(message));
        }
    }
    if ((exitCode == 2 && !scenario.startsWith(QLatin1String("changed")) && scenario != QLatin1String("rewritten"))
        || (exitCode == 1 && (scenario.startsWith(QLatin1String("ulimit")) || scenario == QLatin1String("proc"))))
        return;

    // Each stored chunk arrived with exactly its bytes and is in the journal once.
    QList<int> order;
    const QMap<int, QList<QByteArray>> bodies = bodiesByIndex(receiver, &order);
    qint64 chunkSize = 0;
    QVERIFY(UploadSettings::parseSize(options.value(options.lastIndexOf(QStringLiteral("--chunk-size")) + 1).toUtf8(), &chunkSize));
    int stored = 0;
    for (auto it = bodies.cbegin(); it != bodies.cend(); ++it) {
        const QByteArray expected = file == testFile.path() ? testFile.content().mid(it.key() * chunkSize, chunkSize)
                                    : QByteArray(int(qMin<qint64>(chunkSize, QFileInfo(file).size() - it.key() * chunkSize)), '\0');
        for (const QByteArray &body : it.value())
            QCOMPARE(body, expected);
    }
    QFile journalFile(journal);
    QVERIFY(journalFile.open(QIODevice::ReadOnly));
    QSet<int> inJournal;
    for (const QByteArray &line : journalFile.readAll().split('\n').mid(1)) {
        if (line.isEmpty())
            continue;
        const QJsonObject chunk = QJsonDocument::fromJson(line).object();
        if (!chunk.value(QStringLiteral("index")).isDouble())
            continue;
        const int index = chunk.value(QStringLiteral("index")).toInt();
        QVERIFY2(!inJournal.contains(index), line.constData());
        inJournal.insert(index);
        QCOMPARE(quint32(chunk.value(QStringLiteral("crc32")).toDouble()),
                 quint32(crc32(0, reinterpret_cast<const Bytef *>(testFile.content().constData() + index * chunkSize),
                               uInt(file == testFile.path() ? qMin<qint64>(chunkSize, testFile.content().size() - index * chunkSize) : 0))));
        ++stored;
    }
    QCOMPARE(stored, chunksStored);
    if (scenario == QLatin1String("ordered"))
        QCOMPARE(order, QList<int>({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 }));
    if (scenario == QLatin1String("stops"))
        QVERIFY2(!bodies.contains(3), "a chunk started after the permanent failure");
    if (exitCode == 0 && (scenario == QLatin1String("plain") || scenario == QLatin1String("again") || scenario == QLatin1String("soak")))
        QCOMPARE(bodies.size(), chunksStored);
    QVERIFY(!run.errorOutput.contains("secret") && !run.errorOutput.contains("hunter2"));
    QVERIFY(journalFile.seek(0) && !journalFile.readAll().contains("secret"));
    QVERIFY(journalFile.seek(0) && journalFile.readLine().contains("user:***@"));
    QCOMPARE(journalFile.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
}

void TestUploadFile::refusedPaths_data()
{
    // Names in the test's folder; FILE is whole.bin, and other.bin is a file of the user's.
    QTest::addColumn<QString>("options");
    // A link made before the run: "name>target"; "shared/name": a file of another user in a sticky folder everyone may write.
    QTest::addColumn<QString>("link");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("--journal names FILE") << "--journal whole.bin" << "" << QByteArray("Journal not usable: \"whole.bin\" is FILE itself");
    const QByteArray otherRefused = "Journal not usable: \"other.bin\" is not a journal and is left as it is";
    QTest::newRow("--journal another file") << "--journal other.bin" << "" << otherRefused;
    QTest::newRow("--journal another file, --restart") << "--journal other.bin --restart" << "" << otherRefused;
    QTest::newRow("FILE.upload-journal a link to another file")
        << "--restart" << "whole.bin.upload-journal>other.bin"
        << QByteArray("Journal not usable: \"whole.bin.upload-journal\" is not a journal and is left as it is");
    QTest::newRow("--result names FILE") << "--journal j --result whole.bin" << "" << QByteArray("Cannot write --result: \"whole.bin\" is FILE itself");
    QTest::newRow("--result a link to FILE") << "--journal j --result r" << "r>whole.bin" << QByteArray("Cannot write --result: \"r\" is FILE itself");
    // Opened without waiting: a reader that never comes would leave a run that no signal ends.
    QTest::newRow("--result a FIFO without a reader") << "--journal j --result fifo" << "" << QByteArray("Cannot write --result: \"fifo\" is a FIFO without a reader");
    QTest::newRow("--result the journal still to be created") << "--journal j --result ./j" << "" << QByteArray("Cannot write --result: \"./j\" is the journal");
    QTest::newRow("--journal a FIFO: never opened") << "--journal fifo" << "" << QByteArray("Journal not usable: \"fifo\" is not a journal and is left as it is");
    // Standard output redirected as the shell reads what follows ">".
    QTest::newRow("--result -, standard output FILE") << "--journal j --result - >>whole.bin" << "" << QByteArray("Cannot write --result: \"-\" is FILE itself");
    QTest::newRow("--result -, standard output closed") << "--journal j --result - >&-" << "" << QByteArray("Cannot write --result: \"-\"");
    QTest::newRow("--journal a file of another user in a shared directory") << "--journal shared/j" << "shared/j" << QByteArray("Journal not usable: \"shared/j\" is a file of another user in a shared directory");
    QTest::newRow("--result a file of another user in a shared directory") << "--journal j --result shared/r" << "shared/r" << QByteArray("Cannot write --result: \"shared/r\" is a file of another user in a shared directory");
    // "err": standard error's file, read as the console.
    QTest::newRow("--journal standard error's file") << "--journal /dev/stderr 2>>err" << "" << QByteArray("Journal not usable: \"/dev/stderr\" is standard error");
    QTest::newRow("--journal standard output's file") << "--journal /dev/stdout >>other.bin" << "" << QByteArray("Journal not usable: \"/dev/stdout\" is standard output");
    QTest::newRow("--result standard error's file") << "--journal j --result err 2>>err" << "" << QByteArray("Cannot write --result: \"err\" is standard error");
    QTest::newRow("--result /dev/stdout, standard output closed") << "--journal j --result /dev/stdout >&-" << "" << QByteArray("Cannot write --result: \"/dev/stdout\"");
    QTest::newRow("--result -, standard output the journal") << "--journal /dev/stdout --result - >>other.bin" << ""
                                                              << QByteArray("Cannot write --result: \"-\" is the journal");
}

// Nothing is created, cut or sent, and every file stays as it was.
void TestUploadFile::refusedPaths()
{
    QFETCH(QString, options);
    QFETCH(QString, link);
    QFETCH(QByteArray, line);
    QVERIFY(QDir::setCurrent(testFile.folder()));
    const QByteArray other = "precious data\nnot a journal\n";
    QVERIFY(writeTestFile(testFile.path(), testFile.content()) && writeTestFile(QStringLiteral("other.bin"), other));
    for (const QString &name : { QStringLiteral("whole.bin.upload-journal"), QStringLiteral("j"), QStringLiteral("r"), QStringLiteral("err") })
        QFile::remove(name);
    QVERIFY(::mkfifo("fifo", 0600) == 0 || errno == EEXIST);
    if (link.startsWith(QLatin1String("shared/"))) {
        QVERIFY(QDir().mkpath(QStringLiteral("shared")) && ::chmod("shared", 01777) == 0 && writeTestFile(link, other));
        if (::chown(QFile::encodeName(link).constData(), 4242, 4242) != 0)
            QSKIP("Giving a file to another user needs root.");
    }
    QVERIFY(!link.contains(QLatin1Char('>')) || QFile::link(link.section(QLatin1Char('>'), 1), link.section(QLatin1Char('>'), 0, 0)));
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    QProcessEnvironment environment = UploaderRun::defaultEnvironment();
    environment.insert(QStringLiteral("UPLOADER_API_TOKEN"), QStringLiteral("secret"));
    // The redirection begins with the word that holds ">" (2>>err).
    const int redirected = options.contains(QLatin1Char('>')) ? options.lastIndexOf(QLatin1Char(' '), options.indexOf(QLatin1Char('>'))) + 1 : options.size();
    const QString redirection = options.mid(redirected);
    const QStringList arguments = options.left(redirected).split(QLatin1Char(' '), Qt::SkipEmptyParts)
                                  + QStringList{ QStringLiteral("http://127.0.0.1:%1/{index}").arg(receiver.port()), QStringLiteral("whole.bin") };
    // A FIFO opened by the run would release a writer blocked on it.
    const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(opens >= 0 && ::inotify_add_watch(opens, "fifo", IN_OPEN) >= 0);
    const UploaderRun run = UploaderRun::run(QStringList{ QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\" ") + redirection,
                                                          QStringLiteral(UPLOADER_FILE_BINARY) } + arguments,
                                             environment, QStringLiteral("/bin/sh"));
    struct inotify_event events[16];
    QCOMPARE(::read(opens, events, sizeof events), ssize_t(-1));
    ::close(opens);
    QFile console(QStringLiteral("err"));
    const QByteArray errorOutput = redirection.contains(QLatin1String("2>>err")) && console.open(QIODevice::ReadOnly) ? console.readAll() : run.errorOutput;
    QVERIFY2(run.exitCode == 2, errorOutput.constData());
    QCOMPARE(errorOutput, " >> " + line + " \n");
    QCOMPARE(receiver.storedCount(), 0);
    QFile input(testFile.path());
    QFile kept(QStringLiteral("other.bin"));
    QVERIFY(input.open(QIODevice::ReadOnly) && input.readAll() == testFile.content() && kept.open(QIODevice::ReadOnly) && kept.readAll() == other);
    QVERIFY(!QFile::exists(QStringLiteral("j")));
}

QTEST_GUILESS_MAIN(TestUploadFile)
#include "tst_uploadfile.moc"
