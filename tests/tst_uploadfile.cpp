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

const QStringList chunks = { QStringLiteral("--chunk-size"), QStringLiteral("64K") };

// A stream's chunk count is not known until it ends.
const QString streamUrl = QStringLiteral("http://user:hunter2@127.0.0.1:PORT/chunk/{index}?start={start}&end={end}");

// Chunks of 64 KiB and more options.
QStringList with(const QString &more)
{
    return chunks + more.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// One run of uploader-file on a file of the test's folder.
struct Upload
{
    QString file;
    QString journal;
    QString url;
    QProcessEnvironment environment;

    QStringList arguments(const QStringList &options) const { return options + QStringList{ url, file }; }
    UploaderRun run(const QStringList &options) const { return UploaderRun::run(arguments(options), environment, QStringLiteral(UPLOADER_FILE_BINARY)); }
    // The run started, ended by the test.
    void start(OwnedProcess *process, const QStringList &options) const
    {
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(UPLOADER_FILE_BINARY), arguments(options));
    }
};

// How a process the test ended ended.
void finish(OwnedProcess *process, UploaderRun *run)
{
    QVERIFY(process->waitForFinished(60000));
    run->exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    run->errorOutput = process->readAllStandardError();
}

} // namespace

class TestUploadFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void runs_data();
    void runs();
    void oneAtATimeInOrder();
    void emptyFile();
    void maxTimeEndsRun();
    void noToken();
    void permanentFailureStopsNewChunks();
    void chunksWaitingForRateNotIdle();
    void procFileRefused();
    void shellSettings_data();
    void shellSettings();
    void refusedCommandLine_data();
    void refusedCommandLine();
    void help_data();
    void help();
    void earlyAnswer_data();
    void earlyAnswer();
    void proxyDespiteNoProxy_data();
    void proxyDespiteNoProxy();
    void endedWithChunksInFlight_data();
    void endedWithChunksInFlight();
    void terminatedAmidSmallChunks();
    void terminatedWhileResultUnread();
    void soak();
    void completeJournalEndsAtOnce();
    void changedFileRefused_data();
    void changedFileRefused();
    void journalInUseRefused();
    void refusedPaths_data();
    void refusedPaths();
    void streams_data();
    void streams();
    void streamReadOnlyAsSent();
    void streamResumed_data();
    void streamResumed();
    void dryRun_data();
    void dryRun();
    void terminal_data();
    void terminal();
    void manyFiles_data();
    void manyFiles();
    void manyFilesResumed();
    void manyFilesShareConnections();

private:
    // A shell line that runs "$UPLOADER" "$@" URL on $FILE; $FIFO is a FIFO.
    UploaderRun runInShell(Upload *upload, const QString &input, const QStringList &options);
    // The file written afresh (the whole test file unless given), its journal removed, the token set. The
    // receiver takes any credentials; the password must reach neither the journal nor the console.
    Upload prepare(const ReceiverProcess &receiver, const QString &file = QString(), const QByteArray &content = QByteArray());
    // The console ends with lastLine (unless empty) and shows the line shown.
    void checkEnding(const UploaderRun &run, int exitCode, const QByteArray &lastLine, const QByteArray &shown = QByteArray());
    // Each stored chunk arrived with exactly its bytes and is in the journal once; chunksStored in the journal.
    void checkStored(const ReceiverProcess &receiver, const Upload &upload, const QStringList &options, const UploaderRun &run,
                     int chunksStored);

    RandomFile testFile;
};

void TestUploadFile::initTestCase()
{
    QVERIFY(testFile.create(1000000, 11, QStringLiteral("whole.bin")));
}

Upload TestUploadFile::prepare(const ReceiverProcess &receiver, const QString &file, const QByteArray &content)
{
    Upload upload;
    upload.file = file.isEmpty() ? testFile.path() : file;
    if (upload.file.startsWith(testFile.folder()) && !writeTestFile(upload.file, file.isEmpty() ? testFile.content() : content))
        qWarning("Cannot write %s", qPrintable(upload.file));
    upload.journal = upload.file + QStringLiteral(".upload-journal");
    QFile::remove(upload.journal);
    upload.url = QStringLiteral("http://user:hunter2@127.0.0.1:%1/chunk/{index}?start={start}&end={end}&of={count}").arg(receiver.port());
    upload.environment = UploaderRun::defaultEnvironment();
    upload.environment.insert(QStringLiteral("UPLOADER_API_TOKEN"), QStringLiteral("secret"));
    return upload;
}

UploaderRun TestUploadFile::runInShell(Upload *upload, const QString &input, const QStringList &options)
{
    const QByteArray fifo = QFile::encodeName(testFile.pathOf(QStringLiteral("input.fifo")));
    ::unlink(fifo.constData());
    if (::mkfifo(fifo.constData(), 0600) != 0)
        qWarning("Cannot make the FIFO %s", fifo.constData());
    upload->environment.insert(QStringLiteral("FILE"), upload->file);
    upload->environment.insert(QStringLiteral("FIFO"), QFile::decodeName(fifo));
    upload->environment.insert(QStringLiteral("UPLOADER"), QStringLiteral(UPLOADER_FILE_BINARY));
    return UploaderRun::run(QStringList{ QStringLiteral("-c"), input, QStringLiteral("sh") } + options + QStringList{ upload->url },
                            upload->environment, QStringLiteral("/bin/sh"));
}

void TestUploadFile::checkEnding(const UploaderRun &run, int exitCode, const QByteArray &lastLine, const QByteArray &shown)
{
    QVERIFY2(run.exitCode == exitCode, run.errorOutput.constData());
    QVERIFY2(run.errorOutput.endsWith(lastLine + '\n') || lastLine.isEmpty(), run.errorOutput.constData());
    QVERIFY2(run.errorOutput.contains(shown), run.errorOutput.constData());
}

void TestUploadFile::checkStored(const ReceiverProcess &receiver, const Upload &upload, const QStringList &options, const UploaderRun &run,
                                 int chunksStored)
{
    const QMap<int, QList<QByteArray>> bodies = bodiesByIndex(receiver);
    qint64 chunkSize = 0;
    QVERIFY(UploadSettings::parseSize(options.value(options.lastIndexOf(QStringLiteral("--chunk-size")) + 1).toUtf8(), &chunkSize));
    const bool whole = upload.file == testFile.path();
    for (auto it = bodies.cbegin(); it != bodies.cend(); ++it) {
        const QByteArray expected = whole ? testFile.content().mid(it.key() * chunkSize, chunkSize)
                                          : QByteArray(int(qMin<qint64>(chunkSize, QFileInfo(upload.file).size() - it.key() * chunkSize)), '\0');
        for (const QByteArray &body : it.value())
            QCOMPARE(body, expected);
    }
    QFile journalFile(upload.journal);
    QVERIFY(journalFile.open(QIODevice::ReadOnly));
    QSet<int> inJournal;
    int stored = 0;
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
                               uInt(whole ? qMin<qint64>(chunkSize, testFile.content().size() - index * chunkSize) : 0))));
        ++stored;
    }
    QCOMPARE(stored, chunksStored);
    QVERIFY(!run.errorOutput.contains("secret") && !run.errorOutput.contains("hunter2"));
    QVERIFY(journalFile.seek(0) && !journalFile.readAll().contains("secret"));
    QVERIFY(journalFile.seek(0) && journalFile.readLine().contains("user:***@"));
    QCOMPARE(journalFile.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
}

void TestUploadFile::runs_data()
{
    QTest::addColumn<QStringList>("receiverOptions");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    // Chunks stored at the end.
    QTest::addColumn<int>("chunksStored");
    QTest::addColumn<QByteArray>("lastLine");
    // A line the run prints, up to the seconds it ends with.
    QTest::addColumn<QByteArray>("shown");

    auto receiver = [](const QString &options) { return options.split(QLatin1Char(' '), Qt::SkipEmptyParts); };
    QTest::newRow("every chunk once, four at a time") << QStringList() << with(QString()) << 0 << 16 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("chunk as large as the file") << QStringList() << QStringList{ QStringLiteral("--chunk-size"), QStringLiteral("1M") }
                                                << 0 << 1 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("transient failure retried") << receiver(QStringLiteral("--fail-path /chunk/3? --fail-times 1"))
                                               << with(QString()) << 0 << 16 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("transient failure that lasts, the rest goes on")
        << receiver(QStringLiteral("--fail-path /chunk/3? --fail-status 503")) << with(QStringLiteral("--retries 1")) << 75 << 15
        << QByteArray(" >> Exit with error! ") << QByteArray(" >> Chunk 3 [196608, 262144): HTTP 503 Failing, retrying in 1 seconds: attempt 2 of 2 ");
    QTest::newRow("no retry once the retry time is spent")
        << receiver(QStringLiteral("--fail-path /chunk/3? --fail-times 1")) << with(QStringLiteral("--retry-time 0")) << 75 << 15
        << QByteArray(" >> Exit with error! ") << QByteArray(" >> Chunk 3 [196608, 262144): HTTP 503 Failing, Reply Error #: 403, status 75, ");
    QTest::newRow("no retry past the run's time") << receiver(QStringLiteral("--fail-path /chunk/3? --fail-times 1 --fail-header Retry-After:60"))
        << with(QStringLiteral("--max-time 50")) << 75 << 15 << QByteArray(" >> Exit with error! ") << QByteArray(" >> Chunk 3 [196608, 262144): HTTP 503 Failing, Reply Error #: 403, status 75, ");
    // Chunk 0 waits 1 s; chunk 3, failing after that, still has its own 2 s for its wait of 1 s, which a
    // time shared by the run would end past 2 s.
    QTest::newRow("retry time counted per chunk")
        << receiver(QStringLiteral("--fail-first 1 --fail-path /chunk/3? --fail-times 1 --fail-header Retry-After:1"))
        << with(QStringLiteral("--parallel 1 --retry-time 2")) << 0 << 16 << QByteArray(" >> Bye... ")
        << QByteArray(" >> Chunk 3 [196608, 262144): HTTP 503 Failing, retrying in 1 seconds: attempt 2 of 6 ");
    QTest::newRow("--result that cannot be written") << QStringList() << with(QStringLiteral("--parallel 1 --result /dev/full")) << 1 << 1
                                                      << QByteArray(" >> Exit with error! ") << QByteArray(" >> Cannot write --result: \"/dev/full\" ");
    QTest::newRow("paced by --limit-rate") << QStringList() << with(QStringLiteral("--limit-rate 4M")) << 0 << 16
                                           << QByteArray(" >> Bye... ") << QByteArray();
    // Four replies of 60 MiB at once would take the run past its memory bound (exit 1, nothing
    // in --result): the replies share a budget, and those that cannot get their share are sent again.
    QTest::newRow("replies of 60 MiB to four chunks at once: within the memory bound")
        << receiver(QStringLiteral("--reply-size 62914560")) << QStringList{ QStringLiteral("--chunk-size"), QStringLiteral("256K") }
        << 0 << 4 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("server closes each kept connection") << receiver(QStringLiteral("--close-after-reply"))
                                                        << with(QString()) << 0 << 16 << QByteArray(" >> Bye... ") << QByteArray();
    QTest::newRow("--verbose: the token masked") << QStringList() << with(QStringLiteral("--verbose --parallel 1")) << 0 << 16 << QByteArray(" >> Bye... ") << QByteArray("> X_ZORV_API_TOKEN: ***\n");
    QTest::newRow("--verbose: the password's header masked, the reply's headers") << QStringList() << with(QStringLiteral("--verbose --parallel 1")) << 0 << 16 << QByteArray(" >> Bye... ") << QByteArray("> Authorization: ***\n> Accept-Language: en,*\n >> Chunk 0 [0, 65536): reply \n< HTTP/1.1 201 Created\n< Content-Type: application/json\n");
    QTest::newRow("--verbose: a reply cut off in its headers shown alone, a server's control bytes as ?") << QStringList{ QStringLiteral("--fail-first"), QStringLiteral("1"), QStringLiteral("--fail-header"), QStringLiteral("X-Long: ") + QString(102400, QLatin1Char('x')), QStringLiteral("--header"), QStringLiteral("X-Esc: \x1b[2J\rb") } << with(QStringLiteral("--verbose --parallel 1")) << 0 << 16 << QByteArray(" >> Bye... ") << QByteArray(" >> Chunk 0 [0, 65536): reply \n< HTTP/1.1 201 Created\n< Content-Type: application/json\n< X-Esc: ?[2J?b\n");
    QTest::newRow("changed while it was sent: that chunk not journaled")
        << receiver(QStringLiteral("--touch ") + testFile.path() + QStringLiteral(" --touch-at 3")) << with(QStringLiteral("--parallel 1")) << 1 << 2
        << QByteArray(" >> Exit with error! ") << QByteArray();
}

// Whatever the server does, every chunk stored is whole and journaled once.
void TestUploadFile::runs()
{
    QFETCH(QStringList, receiverOptions);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(int, chunksStored);
    QFETCH(QByteArray, lastLine);
    QFETCH(QByteArray, shown);
    ReceiverProcess receiver(receiverOptions);
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver);
    const UploaderRun run = upload.run(options);
    checkEnding(run, exitCode, lastLine, shown);
    checkStored(receiver, upload, options, run, chunksStored);
    if (exitCode == 0)
        QCOMPARE(bodiesByIndex(receiver).size(), chunksStored);
}

void TestUploadFile::oneAtATimeInOrder()
{
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver);
    const UploaderRun run = upload.run(with(QStringLiteral("--parallel 1")));
    checkEnding(run, 0, " >> Bye... ");
    checkStored(receiver, upload, chunks, run, 16);
    QList<int> order;
    bodiesByIndex(receiver, &order);
    QCOMPARE(order, QList<int>({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 }));
}

// One empty chunk.
void TestUploadFile::emptyFile()
{
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver, testFile.pathOf(QStringLiteral("empty.bin")), QByteArray());
    const UploaderRun run = upload.run(chunks);
    checkEnding(run, 0, " >> Bye... ");
    checkStored(receiver, upload, chunks, run, 1);
}

// --max-time ends the run, the journal kept; never before its time.
void TestUploadFile::maxTimeEndsRun()
{
    ReceiverProcess receiver({ QStringLiteral("--hold-after"), QStringLiteral("5") });
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver);
    QElapsedTimer clock;
    clock.start();
    const UploaderRun run = upload.run(with(QStringLiteral("--parallel 1 --max-time 2")));
    checkEnding(run, 75, " >> Exit with error! ", " >> Timed out: the run took over 2 seconds \n >> Chunks: 5 stored, 0 failed, ");
    QVERIFY2(clock.elapsed() >= 2000, QByteArray::number(clock.elapsed()).constData());
    checkStored(receiver, upload, chunks, run, 5);
}

// No token: the header goes empty.
void TestUploadFile::noToken()
{
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    Upload upload = prepare(receiver);
    upload.environment.remove(QStringLiteral("UPLOADER_API_TOKEN"));
    const UploaderRun run = upload.run(chunks);
    checkEnding(run, 0, " >> Bye... ");
    QVERIFY(receiver.storedHeaderLines(1).contains("X_ZORV_API_TOKEN: ") || receiver.storedHeaderLines(1).contains("X_ZORV_API_TOKEN:"));
    checkStored(receiver, upload, chunks, run, 16);
}

void TestUploadFile::permanentFailureStopsNewChunks()
{
    ReceiverProcess receiver({ QStringLiteral("--fail-path"), QStringLiteral("/chunk/2?"), QStringLiteral("--fail-status"), QStringLiteral("404") });
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver);
    const UploaderRun run = upload.run(with(QStringLiteral("--parallel 1")));
    checkEnding(run, 1, " >> Exit with error! ", " >> Chunk 2 [131072, 196608): HTTP 404 Failing, Reply Error #: 203, status 1, ");
    checkStored(receiver, upload, chunks, run, 2);
    QVERIFY2(!bodiesByIndex(receiver).contains(3), "a chunk started after the permanent failure");
}

// Each chunk alone needs 2 s; one held back by the others' share of the rate is not idle.
void TestUploadFile::chunksWaitingForRateNotIdle()
{
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    Upload upload = prepare(receiver, testFile.path(), testFile.content().left(16384));
    upload.environment.insert(QStringLiteral("UPLOADER_IDLE_TIMEOUT"), QStringLiteral("1"));
    const QStringList options = { QStringLiteral("--chunk-size"), QStringLiteral("4K"), QStringLiteral("--limit-rate"), QStringLiteral("2K"),
                                  QStringLiteral("--retries"), QStringLiteral("0") };
    const UploaderRun run = upload.run(options);
    checkEnding(run, 0, " >> Bye... ");
    checkStored(receiver, upload, options, run, 4);
}

// A /proc file states its size as 0 but holds bytes.
void TestUploadFile::procFileRefused()
{
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver, QStringLiteral("/proc/self/status"));
    checkEnding(upload.run(chunks), 1, " >> Cannot read input file: its size is 0 but it holds bytes ");
    QCOMPARE(receiver.storedCount(), 0);
}

void TestUploadFile::shellSettings_data()
{
    // Run by the shell after these commands.
    QTest::addColumn<QString>("commands");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("chunksStored");
    QTest::addColumn<QByteArray>("lastLine");
    // Standard error a pipe whose reader has gone before the run starts.
    const QString fifo = testFile.pathOf(QStringLiteral("console.fifo"));
    QTest::newRow("a console nobody reads: the run goes on") << QStringLiteral("mkfifo %1 && exec 4<>%1 2>%1 4<&-").arg(fifo) << 0 << 16 << QByteArray();
    QTest::newRow("soft open files limit raised for 16 in flight") << "ulimit -S -n 64" << 0 << 16 << QByteArray(" >> Bye... ");
    QTest::newRow("hard open files limit too low for 16 in flight")
        << "ulimit -n 64" << 1 << 0 << QByteArray(" >> Open files limit too low: 64 files, the upload needs 96 files ");
    QTest::newRow("hard open files limit far too low: the need said once") << "ulimit -n 32" << 1 << 0 << QByteArray(" >> Open files limit too low: 32 files, the upload needs 96 files ");
}

// Sixteen chunks in flight, started by a shell.
void TestUploadFile::shellSettings()
{
    QFETCH(QString, commands);
    QFETCH(int, exitCode);
    QFETCH(int, chunksStored);
    QFETCH(QByteArray, lastLine);
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver);
    const QStringList options = with(QStringLiteral("--parallel 16"));
    const UploaderRun run = UploaderRun::run(QStringList{ QStringLiteral("-c"), commands + QStringLiteral(" && exec \"$0\" \"$@\""),
                                                          QStringLiteral(UPLOADER_FILE_BINARY) } + upload.arguments(options),
                                             upload.environment, QStringLiteral("/bin/sh"));
    checkEnding(run, exitCode, lastLine);
    if (exitCode == 0)
        checkStored(receiver, upload, options, run, chunksStored);
    else
        QCOMPARE(receiver.storedCount(), 0);
}

void TestUploadFile::refusedCommandLine_data()
{
    QTest::addColumn<QStringList>("options");
    // The address, PORT standing for the receiver's; empty for the usual.
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("--limit-rate zero") << with(QStringLiteral("--limit-rate 0")) << QString() << QByteArray(" >> Invalid --limit-rate: \"0\" ");
    QTest::newRow("parallel over 16") << with(QStringLiteral("--parallel 17")) << QString() << QByteArray(" >> Invalid --parallel: \"17\" ");
    QTest::newRow("--max-time negative") << with(QStringLiteral("--max-time -1")) << QString() << QByteArray(" >> Invalid --max-time: \"-1\" ");
    QTest::newRow("--token-file over 64 KiB") << with(QStringLiteral("--token-file /dev/zero")) << QString()
                                              << QByteArray(" >> Invalid --token-file: \"/dev/zero\" holds more than 65536 bytes ");
    QTest::newRow("chunk size over 4 GiB") << QStringList{ QStringLiteral("--chunk-size"), QStringLiteral("5G") } << QString()
                                           << QByteArray(" >> Invalid --chunk-size: \"5G\" ");
    QTest::newRow("template without index or start") << with(QString()) << "http://127.0.0.1:PORT/chunk?size={size}"
        << QByteArray(" >> Invalid URL_TEMPLATE: neither {index} nor {start}: every chunk would go to the same address ");
    QTest::newRow("unknown placeholder") << with(QString()) << "http://127.0.0.1:PORT/chunk/{index}?start={start}&{offset}"
                                         << QByteArray(" >> Invalid URL_TEMPLATE: unknown placeholder {offset} ");
}

// Nothing sent, one line, status 2.
void TestUploadFile::refusedCommandLine()
{
    QFETCH(QStringList, options);
    QFETCH(QString, url);
    QFETCH(QByteArray, line);
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    Upload upload = prepare(receiver);
    if (!url.isEmpty())
        upload.url = QString(url).replace(QLatin1String("PORT"), QString::number(receiver.port()));
    checkEnding(upload.run(options), 2, line);
    QCOMPARE(receiver.storedCount(), 0);
}

void TestUploadFile::help_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("--help-all with arguments: help, nothing sent") << with(QStringLiteral("--help-all"));
    QTest::newRow("--help-all after an unknown option") << with(QStringLiteral("--bogus --help-all"));
}

void TestUploadFile::help()
{
    QFETCH(QStringList, options);
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    const UploaderRun run = prepare(receiver).run(options);
    QVERIFY2(run.exitCode == 0, run.errorOutput.constData());
    QVERIFY2(run.errorOutput.isEmpty() && run.standardOutput.contains("--max-time <SECONDS>"), run.standardOutput.constData());
    QCOMPARE(receiver.storedCount(), 0);
}

void TestUploadFile::earlyAnswer_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("early 201 with Connection: close: not journaled") << "early-answer";
    QTest::newRow("early 201 in HTTP/1.0: not journaled") << "early-answer-http10";
    QTest::newRow("early 201 without a length, ended by the server's close: not journaled") << "early-answer-no-length";
}

// A 2xx before the whole chunk went out: libcurl stops sending and calls the transfer done. The
// receiver's buffers hold less than the half of 32 MiB that it has not read when it answers.
void TestUploadFile::earlyAnswer()
{
    QFETCH(QString, fault);
    ReceiverProcess receiver({ QStringLiteral("--fault"), fault });
    QVERIFY(receiver.isListening());
    // 64 MiB of zeros, most of it never on the disk.
    const Upload upload = prepare(receiver, testFile.pathOf(QStringLiteral("early.bin")));
    QFile large(upload.file);
    QVERIFY(large.open(QIODevice::WriteOnly | QIODevice::Truncate) && large.resize(qint64(64) << 20));
    large.close();
    const QString resultPath = testFile.pathOf(QStringLiteral("early.jsonl"));
    QFile::remove(resultPath);
    const QStringList options = { QStringLiteral("--result"), resultPath, QStringLiteral("--chunk-size"), QStringLiteral("32M"),
                                  QStringLiteral("--retries"), QStringLiteral("0") };
    const UploaderRun run = upload.run(options);
    checkEnding(run, 75, " >> Exit with error! ", " >> Chunk 0 [0, 33554432): HTTP 201 Created, Reply Error #: 2, status 75, ");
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
    checkStored(receiver, upload, options, run, 0);
}

void TestUploadFile::proxyDespiteNoProxy_data()
{
    QTest::addColumn<QString>("setting");
    QTest::newRow("--proxy with NO_PROXY=*: every chunk through the proxy") << "NO_PROXY=*";
    QTest::newRow("--proxy with no_proxy=127.0.0.1: every chunk through the proxy") << "no_proxy=127.0.0.1";
}

// The receiver stands in for the proxy, and the address's port refuses: only through the proxy can a chunk arrive.
void TestUploadFile::proxyDespiteNoProxy()
{
    QFETCH(QString, setting);
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    RefusingPort refusing;
    Upload upload = prepare(receiver);
    upload.url.replace(QStringLiteral(":%1/").arg(receiver.port()), QStringLiteral(":%1/").arg(refusing.port()));
    // The environment of the tests drops every proxy variable; these rows keep one.
    upload.environment = ScopedEnvironment::with(upload.environment, { setting });
    const QStringList options = QStringList{ QStringLiteral("--proxy"), QStringLiteral("127.0.0.1:%1").arg(receiver.port()) }
                                + with(QStringLiteral("--retries 0"));
    const UploaderRun run = upload.run(options);
    checkEnding(run, 0, " >> Bye... ");
    for (int i = 1; i <= receiver.storedCount(); ++i)
        QVERIFY2(receiver.storedHeaderLines(i).value(0).startsWith("POST http://127.0.0.1:" + QByteArray::number(refusing.port()) + "/chunk/"),
                 receiver.storedHeaderLines(i).value(0).constData());
    checkStored(receiver, upload, options, run, 16);
}

void TestUploadFile::endedWithChunksInFlight_data()
{
    // Killed, then run again: else ended by SIGTERM.
    QTest::addColumn<bool>("resumed");
    QTest::newRow("killed, then resumed") << true;
    QTest::newRow("SIGTERM ends with 143") << false;
}

// The receiver answers five chunks, then holds: the run is ended while two are in flight, and the journal stays as it was.
void TestUploadFile::endedWithChunksInFlight()
{
    QFETCH(bool, resumed);
    const QString hold = testFile.pathOf(QStringLiteral("hold"));
    QVERIFY(writeTestFile(hold, QByteArray()));
    ReceiverProcess receiver(QStringList{ QStringLiteral("--hold-after"), QStringLiteral("5") }
                             + (resumed ? QStringList{ QStringLiteral("--hold-file"), hold } : QStringList()));
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver);
    const QStringList options = with(QStringLiteral("--parallel 2"));
    OwnedProcess process;
    upload.start(&process, options);
    QVERIFY(process.waitForStarted());
    // Two chunks may pass the receiver's count together: the journal stands still once
    // both chunks in flight are held and every answered one is journaled.
    QTRY_VERIFY_WITH_TIMEOUT(receiver.heldCount() >= 2 && journalChunks(upload.journal) == receiver.storedCount(), 60000);
    const int before = journalChunks(upload.journal);
    if (resumed)
        process.kill();
    else
        process.terminate();
    UploaderRun run;
    finish(&process, &run);
    QCOMPARE(journalChunks(upload.journal), before);
    if (!resumed) {
        checkEnding(run, 143, " >> Exit with error! ");
        checkStored(receiver, upload, options, run, before);
        return;
    }
    QVERIFY(QFile::remove(hold));
    // A line that names its chunk by a text is ignored; one torn by a crash is dropped, and the next starts clean.
    QFile torn(upload.journal);
    QVERIFY(torn.open(QIODevice::Append));
    torn.write("{\"index\":\"15\",\"start\":983040,\"end\":1000000,\"http_status\":201,\"crc32\":1}\n{\"index\":15,\"sta");
    torn.close();
    run = upload.run(options);
    const QByteArray counts = QByteArray::number(16 - before) + " stored, 0 failed, " + QByteArray::number(before) + " from the journal";
    QVERIFY2(run.errorOutput.contains(counts), run.errorOutput.constData());
    QVERIFY2(run.errorOutput.startsWith(" >> Journal: 1 lines ignored: they record no stored chunk of this file \n"), run.errorOutput.constData());
    checkEnding(run, 0, " >> Bye... ");
    checkStored(receiver, upload, options, run, 16);
}

// Chunks end all the time: the signal comes while one is being recorded, and --result keeps every line and the summary.
void TestUploadFile::terminatedAmidSmallChunks()
{
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver);
    const QString result = testFile.pathOf(QStringLiteral("busy.jsonl"));
    const QStringList options = { QStringLiteral("--result"), result, QStringLiteral("--chunk-size"), QStringLiteral("64"),
                                  QStringLiteral("--parallel"), QStringLiteral("16") };
    OwnedProcess process;
    upload.start(&process, options);
    QTRY_VERIFY_WITH_TIMEOUT(journalChunks(upload.journal) >= 100, 60000);
    process.terminate();
    UploaderRun run;
    finish(&process, &run);
    const int chunksStored = journalChunks(upload.journal);
    QFile lines(result);
    QVERIFY(lines.open(QIODevice::ReadOnly));
    const QList<QByteArray> written = lines.readAll().trimmed().split('\n');
    QVERIFY2(written.last().startsWith("{\"bytes\":") && written.last().contains("\"exit\":143"), written.last().constData());
    QCOMPARE(int(std::count_if(written.cbegin(), written.cend(), [](const QByteArray &line) { return line.startsWith("{\"attempts\":") && line.contains("\"exit\":0"); })),
             chunksStored);
    checkEnding(run, 143, " >> Exit with error! ");
    checkStored(receiver, upload, options, run, chunksStored);
}

// The result's reader opened it and reads nothing; each line is over 64 KiB, so the first fills the pipe.
void TestUploadFile::terminatedWhileResultUnread()
{
    ReceiverProcess receiver({ QStringLiteral("--long-header"), QStringLiteral("100000") });
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver);
    const QByteArray fifo = QFile::encodeName(testFile.pathOf(QStringLiteral("stalled.fifo")));
    ::unlink(fifo.constData());
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const QStringList options = QStringList{ QStringLiteral("--result"), QFile::decodeName(fifo) } + with(QStringLiteral("--parallel 1"));
    OwnedProcess process;
    upload.start(&process, options);
    QTRY_VERIFY_WITH_TIMEOUT(journalChunks(upload.journal) >= 1, 60000);
    process.terminate();
    UploaderRun run;
    finish(&process, &run);
    ::close(reader);
    checkEnding(run, 143, " >> Exit with error! ", " >> Cannot write --result: ");
    checkStored(receiver, upload, options, run, journalChunks(upload.journal));
}

// 503, drops and resets at random; killed as the journal passes 20, then 40 chunks (a fault holds
// the run for a retry wait of a second), then run until it ends with 0.
void TestUploadFile::soak()
{
    ReceiverProcess receiver({ QStringLiteral("--chaos"), QStringLiteral("27") });
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver);
    const QStringList options = with(QStringLiteral("--chunk-size 16K --retries 1"));
    int kills = 0;
    UploaderRun run;
    for (int runs = 0; runs < 30 && run.exitCode != 0; ++runs) {
        OwnedProcess process;
        upload.start(&process, options);
        QVERIFY(process.waitForStarted());
        const int killAt = 20 * (kills + 1);
        if (kills < 2
            && QTest::qWaitFor([&] { return journalChunks(upload.journal) >= killAt || process.state() == QProcess::NotRunning; }, 60000)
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
    checkEnding(run, 0, " >> Bye... ");
    checkStored(receiver, upload, options, run, 62);
    QCOMPARE(bodiesByIndex(receiver).size(), 62);
}

void TestUploadFile::completeJournalEndsAtOnce()
{
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver);
    QCOMPARE(upload.run(chunks).exitCode, 0);
    const UploaderRun run = upload.run(chunks);
    // Nothing sent: no time and no speed (it was nan).
    QCOMPARE(run.errorOutput, QByteArray(" >> All 16 chunks are in the journal \n >> Chunks: 0 stored, 0 failed, 16 from the journal, of 16 \n"
                                         " >> Bye... \n"));
    checkEnding(run, 0, " >> Bye... ");
    checkStored(receiver, upload, chunks, run, 16);
    QCOMPARE(bodiesByIndex(receiver).size(), 16);
}

void TestUploadFile::changedFileRefused_data()
{
    // "touched": a new modification time; "rewritten": changed in place, the modification time set back.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QByteArray>("lastLine");
    const QByteArray modified = " >> Journal not usable: its mtime_ns differs from this run's; --restart sends every chunk again ";
    QTest::newRow("changed file refused") << "touched" << false << modified;
    QTest::newRow("changed, refused: --result ends with this run's summary") << "touched" << true << modified;
    QTest::newRow("changed in place, modification time set back") << "rewritten" << false
        << QByteArray(" >> Journal not usable: its ctime_ns differs from this run's; --restart sends every chunk again ");
}

// A journal of another file's bytes sends nothing, and the file's chunks stay as journaled.
void TestUploadFile::changedFileRefused()
{
    QFETCH(QString, change);
    QFETCH(bool, result);
    QFETCH(QByteArray, lastLine);
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver);
    const QString results = testFile.pathOf(QStringLiteral("results.jsonl"));
    const QStringList options = (result ? QStringList{ QStringLiteral("--result"), results } : QStringList()) + chunks;
    QCOMPARE(upload.run(options).exitCode, 0);
    if (change == QLatin1String("touched")) {
        QFile touched(upload.file);
        QVERIFY(touched.open(QIODevice::ReadWrite));
        QVERIFY(touched.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    } else {
        // As cp -p onto the same inode leaves it: size and modification time kept, to the nanosecond.
        struct stat before = {};
        QCOMPARE(::stat(QFile::encodeName(upload.file).constData(), &before), 0);
        QFile rewritten(upload.file);
        QVERIFY(rewritten.open(QIODevice::ReadWrite) && rewritten.write("changed") == 7);
        rewritten.close();
        const struct timespec times[2] = { before.st_atim, before.st_mtim };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(upload.file).constData(), times, 0), 0);
    }
    const UploaderRun run = upload.run(options);
    QVERIFY(writeTestFile(upload.file, testFile.content()));
    if (result) {
        QFile lines(results);
        QVERIFY(lines.open(QIODevice::ReadOnly));
        const QList<QByteArray> written = lines.readAll().trimmed().split('\n');
        QCOMPARE(written.size(), 18);
        QVERIFY2(written.at(16).contains("\"exit\":0,") && written.last().startsWith("{\"bytes\":0,\"exit\":2,"), written.last().constData());
    }
    checkEnding(run, 2, lastLine);
    checkStored(receiver, upload, options, run, 16);
}

void TestUploadFile::journalInUseRefused()
{
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    const Upload upload = prepare(receiver);
    QFile held(upload.journal);
    QVERIFY(held.open(QIODevice::WriteOnly));
    QCOMPARE(::flock(held.handle(), LOCK_EX | LOCK_NB), 0);
    const QByteArray line = " >> Journal not usable: \"" + QFile::encodeName(upload.journal) + "\" is in use by another run (process "
                            + QByteArray::number(QCoreApplication::applicationPid()) + ") ";
    checkEnding(upload.run(chunks), 2, line);
    QCOMPARE(receiver.storedCount(), 0);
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

void TestUploadFile::dryRun_data()
{
    // Runs "$UPLOADER" "$@" on $FILE or $FIFO.
    QTest::addColumn<QString>("input");
    // The receiver's options for a run before, which leaves a journal; empty for none.
    QTest::addColumn<QStringList>("receiverOptions");
    QTest::addColumn<QStringList>("options");
    // The address, PORT standing for the receiver's; empty for the usual.
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("shown");
    const QString file = QStringLiteral("exec \"$UPLOADER\" \"$@\" \"$FILE\"");
    const QStringList stored = { QStringLiteral("--status"), QStringLiteral("201") };
    QTest::newRow("every chunk listed, the password masked") << file << QStringList() << chunks << QString() << 0 << QByteArray(" >> Chunk 15 [983040, 1000000): to http://user:***@127.0.0.1:PORT/chunk/15?start=983040&end=1000000&of=16 \n >> Dry run: 16 chunks to send, 0 from the journal; nothing sent \n");
    QTest::newRow("the journal's chunks named, not sent") << file << QStringList{ QStringLiteral("--fail-path"), QStringLiteral("/chunk/3?"), QStringLiteral("--fail-status"), QStringLiteral("404") } << chunks << QString() << 0 << QByteArray(" >> Chunk 2 [131072, 196608): in the journal, not sent \n >> Chunk 3 [196608, 262144): to http://user:***@127.0.0.1:PORT/chunk/3?start=196608&end=262144&of=16 \n");
    QTest::newRow("every chunk in the journal") << file << stored << chunks << QString() << 0 << QByteArray(" >> Chunk 15 [983040, 1000000): in the journal, not sent \n >> Dry run: 0 chunks to send, 16 from the journal; nothing sent \n");
    QTest::newRow("a token in the address masked") << file << QStringList() << chunks << QStringLiteral("http://127.0.0.1:PORT/{index}?key=secret&k2=secretsecret") << 0 << QByteArray(" >> Chunk 0 [0, 65536): to http://127.0.0.1:PORT/0?key=***&k2=****** \n");
    QTest::newRow("a journal of other chunks refused with 2, as the run") << file << stored << QStringList{ QStringLiteral("--chunk-size"), QStringLiteral("128K") } << QString() << 2 << QByteArray(" >> Journal not usable: its chunk_size differs from this run's; --restart sends every chunk again \n");
    QTest::newRow("a journal in a missing folder: 2, as the run") << QStringLiteral("exec \"$UPLOADER\" \"$@\" --journal \"$FILE.missing/j\" \"$FILE\"") << QStringList() << chunks << QString() << 2 << QByteArray(".missing/j\": No such file or directory \n");
    QTest::newRow("a terminal as /dev/stdin: 2, as the run") << QStringLiteral("exec \"" PYTHON_EXECUTABLE "\" -c 'import os, pty, sys; p, s = pty.openpty(); os.set_inheritable(p, True); os.dup2(s, 0); os.execv(sys.argv[1], sys.argv[1:])' \"$UPLOADER\" \"$@\" /dev/stdin") << QStringList() << chunks << streamUrl << 2 << QByteArray(" >> Input file is a terminal: pipe the data in, or name a file \n");
    QTest::newRow("an input that cannot be opened: 1, as the run") << QStringLiteral("exec \"$UPLOADER\" \"$@\" \"$FILE.missing\"") << QStringList() << chunks << QString() << 1 << QByteArray(" >> Cannot Open input file. \n");
    QTest::newRow("two files: each chunk names its file") << QStringLiteral("cp \"$FILE\" \"$FILE.b\" && exec \"$UPLOADER\" \"$@\" --journal \"$FILE.upload-journal\" \"$FILE\" \"$FILE.b\"") << QStringList() << chunks << QStringLiteral("http://127.0.0.1:PORT/{name}/{index}") << 0 << QByteArray("whole.bin.b\", chunk 15 [983040, 1000000): to http://127.0.0.1:PORT/whole.bin.b/15 \n >> Dry run: 32 chunks to send, 0 from the journal; nothing sent \n");
    QTest::newRow("a FIFO not read: its writer still waits") << QStringLiteral("cat \"$FILE\" > \"$FIFO\" & \"$UPLOADER\" \"$@\" \"$FIFO\"; s=$?; cat \"$FIFO\" | cmp - \"$FILE\" && exit $s") << QStringList() << chunks << streamUrl << 0 << QByteArray(" >> Dry run: 0 chunks from the journal; the stream is not read: its chunks of 65536 Byte go as it is read; nothing sent \n");
}

// Nothing is sent, and no file created or changed.
void TestUploadFile::dryRun()
{
    QFETCH(QString, input);
    QFETCH(QStringList, receiverOptions);
    QFETCH(QStringList, options);
    QFETCH(QString, url);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, shown);
    ReceiverProcess receiver(receiverOptions);
    QVERIFY(receiver.isListening());
    Upload upload = prepare(receiver);
    if (!receiverOptions.isEmpty())
        upload.run(with(QStringLiteral("--parallel 1")));
    const int stored = receiver.storedCount();
    const auto journal = [&upload] {
        QFile file(upload.journal);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("absent");
    };
    const QByteArray journalBefore = journal();
    const QString port = QString::number(receiver.port());
    upload.url = url.isEmpty() ? upload.url : QString(url).replace(QLatin1String("PORT"), port);
    const QString result = testFile.pathOf(QStringLiteral("dry-run.result"));
    QFile::remove(result);
    const UploaderRun run = runInShell(&upload, input, options + QStringList{ QStringLiteral("--dry-run"), QStringLiteral("--result"), result });
    checkEnding(run, exitCode, QByteArray(), shown.replace("PORT", port.toLatin1()));
    QVERIFY2(!run.errorOutput.contains("secret") && !run.errorOutput.contains("hunter2"), run.errorOutput.constData());
    QCOMPARE(receiver.storedCount(), stored);
    QCOMPARE(journal(), journalBefore);
    QVERIFY(!QFile::exists(result));
}

void TestUploadFile::terminal_data()
{
    // The width the terminal tells, and COLUMNS (empty for none).
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("columns");
    QTest::addColumn<QByteArray>("lastStatus");
    QTest::newRow("20 columns: no bar") << 20 << QString() << QByteArray(" >> 100 % 976.6 KiB");
    QTest::newRow("100 columns: a bar") << 100 << QStringLiteral("30") << QByteArray(" >> 100 % [##########");
    QTest::newRow("a terminal that tells no width: COLUMNS") << 0 << QStringLiteral("30") << QByteArray(" >> 100 % 976.6 of 976.6 KiB\x1b");
}

// On a terminal every status line fits its width, and the last one stays.
void TestUploadFile::terminal()
{
    QFETCH(int, width);
    QFETCH(QString, columns);
    QFETCH(QByteArray, lastStatus);
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    Upload upload = prepare(receiver);
    if (!columns.isEmpty())
        upload.environment.insert(QStringLiteral("COLUMNS"), columns);
    const UploaderRun run = UploaderRun::run(QStringList{ QStringLiteral(TESTS_SOURCE_DIR "/console_terminal.py"), QString::number(width), QStringLiteral(UPLOADER_FILE_BINARY) } + upload.arguments(chunks), upload.environment, QStringLiteral(PYTHON_EXECUTABLE));
    QVERIFY2(run.exitCode == 0, run.errorOutput.constData());
    width = width > 0 ? width : columns.toInt();
    // Each status line is drawn from the start of the line and ends by clearing the rest of it.
    QList<QByteArray> statusLines = run.errorOutput.split('\x1b');
    statusLines.removeLast();
    for (QByteArray &line : statusLines) {
        line = line.mid(line.lastIndexOf('\r') + 1) + '\x1b';
        QVERIFY2(line.size() <= width, line.constData());
    }
    QVERIFY2(!statusLines.isEmpty() && statusLines.constLast().startsWith(lastStatus), run.errorOutput.constData());
    QVERIFY2(!run.errorOutput.contains("HTTP 201"), run.errorOutput.constData());
}

namespace {

// The files of a run over several, written afresh in the folder "many": a.bin (4 chunks of 64 KiB, the last short), b.bin
// (100 bytes), "sub/c d.bin" (empty), "c d.bin", "sub/\377x.bin" (not UTF-8), "n\nl.bin", and the list "list"; "j" and "r" removed.
// The name that is not UTF-8 is beyond the test folder's own removal: removed at the end.
struct ManyFiles
{
    ManyFiles(const QString &folder, const QByteArray &a)
        : path(folder + QStringLiteral("/many"))
    {
        QDir(path).removeRecursively();
        written = QDir().mkpath(path + QStringLiteral("/sub")) && writeTestFile(path + QStringLiteral("/a.bin"), a)
                  && writeTestFile(path + QStringLiteral("/b.bin"), QByteArray(100, 'b'))
                  && writeTestFile(path + QStringLiteral("/sub/c d.bin"), QByteArray())
                  && writeTestFile(path + QStringLiteral("/c d.bin"), QByteArray("c"))
                  && ::close(::open(unnamed().constData(), O_CREAT | O_WRONLY, 0600)) == 0
                  && ::close(::open(unnamed('\376').constData(), O_CREAT | O_WRONLY, 0600)) == 0
                  && writeTestFile(path + QStringLiteral("/n\nl.bin"), QByteArray("nl"))
                  && writeTestFile(path + QStringLiteral("/list"), QByteArray("a.bin\n\nsub/c d.bin\n")) && QDir::setCurrent(path);
    }
    ~ManyFiles()
    {
        ::unlink(unnamed().constData());
        ::unlink(unnamed('\376').constData());
    }
    QByteArray unnamed(char first = '\377') const { return QFile::encodeName(path) + "/sub/" + first + "x.bin"; }

    QString path;
    bool written = false;
};

// The addresses the receiver was sent, sorted.
QStringList sentPaths(const ReceiverProcess &receiver)
{
    QStringList paths;
    for (int i = 1; i <= receiver.storedCount(); ++i)
        paths << QString::fromLatin1(receiver.storedHeaderLines(i).value(0).split(' ').value(1));
    paths.sort();
    return paths;
}

UploaderRun runMany(const ReceiverProcess &receiver, const QString &many, const QString &arguments)
{
    QProcessEnvironment environment = UploaderRun::defaultEnvironment();
    environment.insert(QStringLiteral("UPLOADER_API_TOKEN"), QStringLiteral("secret"));
    const QString command = QStringLiteral("cd \"$1\" && shift && exec \"$0\" --chunk-size 64K ") + arguments;
    const QString url = QStringLiteral("http://127.0.0.1:%1/up/").arg(receiver.port());
    return UploaderRun::run(QStringList{ QStringLiteral("-c"), QString(command).replace(QLatin1String("URL"), url),
                                         QStringLiteral(UPLOADER_FILE_BINARY), many },
                            environment, QStringLiteral("/bin/sh"));
}

} // namespace

void TestUploadFile::manyFiles_data()
{
    QTest::addColumn<QString>("receiverOptions");
    // The shell's words after the program and --chunk-size 64K, in the folder "many"; URL the receiver's address of /up/.
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<int>("exitCode");
    // The addresses sent, sorted.
    QTest::addColumn<QStringList>("sent");
    // A line of the console; for a refusal, the whole console.
    QTest::addColumn<QByteArray>("shown");

    const QStringList a = { QStringLiteral("/up/a.bin/0"), QStringLiteral("/up/a.bin/1"), QStringLiteral("/up/a.bin/2"), QStringLiteral("/up/a.bin/3") };
    QTest::newRow("three files with {name}") << "" << "--journal j URL{name}/{index} a.bin b.bin 'sub/c d.bin'" << 0 << a + QStringList{ QStringLiteral("/up/b.bin/0"), QStringLiteral("/up/c%20d.bin/0") } << QByteArray(" >> File \"sub/c d.bin\", chunk 0 [0, 0): HTTP 201, ");
    QTest::newRow("{path} with a folder and bytes to encode") << "" << "--journal j URL{path}?at={start} ./'sub/c d.bin' \"$(printf 'sub/\\377x.bin')\"" << 0 << QStringList{ QStringLiteral("/up/sub/%FFx.bin?at=0"), QStringLiteral("/up/sub/c%20d.bin?at=0") } << QByteArray(" >> Bye... ");
    QTest::newRow("two names of bytes that are not UTF-8") << "" << "--journal j URL{path}/{index} \"$(printf 'sub/\\376x.bin')\" \"$(printf 'sub/\\377x.bin')\"" << 0 << QStringList{ QStringLiteral("/up/sub/%FEx.bin/0"), QStringLiteral("/up/sub/%FFx.bin/0") } << QByteArray(" >> Bye... ");
    QTest::newRow("--files-from of bytes that are not UTF-8, empty") << "" << "--journal j --files-from \"$(printf 'sub/\\377x.bin')\" URL{name}/{index}" << 2 << QStringList() << QByteArray(" >> --files-from lists no file \n");
    QTest::newRow("a newline in a name: not on the console") << "" << "--journal j URL{name}/{index} b.bin \"$(printf 'n\\nl.bin')\"" << 0 << QStringList{ QStringLiteral("/up/b.bin/0"), QStringLiteral("/up/n%0Al.bin/0") } << QByteArray(" >> File \"n?l.bin\", chunk 0 [0, 2): HTTP 201, ");
    QTest::newRow("--files-from after a FILE, an empty line skipped") << "" << "--journal j --files-from list URL{name}/{index} b.bin" << 0 << a + QStringList{ QStringLiteral("/up/b.bin/0"), QStringLiteral("/up/c%20d.bin/0") } << QByteArray(" >> Bye... ");
    QTest::newRow("a 404 on one file, the others whole") << "--fail-path /b.bin/ --fail-status 404" << "--parallel 1 --journal j --result r URL{name}/{index} a.bin b.bin 'sub/c d.bin'" << 1 << a + QStringList{ QStringLiteral("/up/b.bin/0"), QStringLiteral("/up/c%20d.bin/0") } << QByteArray(" >> File \"b.bin\": status 1, 1 of 1 chunks not stored (100 Byte) \n >> Chunks: 5 stored, 1 failed, 0 from the journal, of 6 \n");
    QTest::newRow("a retried chunk names its file") << "--fail-path /b.bin/ --fail-times 1" << "--journal j URL{name}/{index} a.bin b.bin" << 0 << a + QStringList{ QStringLiteral("/up/b.bin/0"), QStringLiteral("/up/b.bin/0") } << QByteArray(" >> File \"b.bin\", chunk 0 [0, 100): HTTP 503 Failing, retrying in 1 seconds: attempt 2 of 6 ");
    QTest::newRow("a file changed after the check: the others go on") << "--touch b.bin --touch-at 1" << "--parallel 1 --journal j URL{name}/{index} a.bin b.bin 'sub/c d.bin'" << 1 << a + QStringList{ QStringLiteral("/up/c%20d.bin/0") } << QByteArray(" >> File \"b.bin\": it changed after it was checked: not sent ");
    QTest::newRow("a file removed after the check: the others go on") << "--remove b.bin" << "--parallel 1 --journal j URL{name}/{index} a.bin b.bin 'sub/c d.bin'" << 1 << a + QStringList{ QStringLiteral("/up/c%20d.bin/0") } << QByteArray(" >> File \"b.bin\": cannot be opened: No such file or directory ");
    QTest::newRow("a file of /proc that misstates its size: the others go on") << "" << "--journal j URL{name}/{index} b.bin /proc/version" << 1 << QStringList{ QStringLiteral("/up/b.bin/0") } << QByteArray(" >> File \"/proc/version\": cannot be read: its size is 0 but it holds bytes ");
    QTest::newRow("two files of one {name}") << "" << "--journal j URL{name}/{index} sub/c\\ d.bin a.bin ./'c d.bin' b.bin" << 2 << QStringList() << QByteArray(" >> \"./c d.bin\" and \"sub/c d.bin\" have one {name}: they would go to the same addresses; {path} tells them apart \n");
    QTest::newRow("a missing file") << "" << "--journal j URL{name}/{index} a.bin gone.bin" << 2 << QStringList() << QByteArray(" >> \"gone.bin\" cannot be sent: No such file or directory \n");
    QTest::newRow("a list with CR LF line ends") << "" << "$(printf 'a.bin\\r\\n' > crlf) --journal j --files-from crlf URL{name}/{index}" << 2 << QStringList() << QByteArray(" >> \"a.bin?\" cannot be sent: No such file or directory; its name ends in a carriage return (CR LF line ends?) \n");
    QTest::newRow("a list that starts with a byte order mark") << "" << "$(printf '\\357\\273\\277a.bin\\n' > bom) --journal j --files-from bom URL{name}/{index}" << 2 << QStringList() << QByteArray(" >> \"\xef\xbb\xbf" "a.bin\" cannot be sent: No such file or directory; its name starts with a byte order mark \n");
    QTest::newRow("a list that never ends") << "" << "--journal j --files-from /dev/zero URL{name}/{index}" << 2 << QStringList() << QByteArray(" >> \"" + QByteArray(4096, '?') + "\" holds a NUL byte: --files-from takes one path a line, not the list of find -print0 \n");
    QTest::newRow("a list of find -print0") << "" << "$(printf 'a.bin\\0b.bin\\0' > nul) --journal j --files-from nul URL{name}/{index}" << 2 << QStringList() << QByteArray(" >> \"a.bin?b.bin?\" holds a NUL byte: --files-from takes one path a line, not the list of find -print0 \n");
    QTest::newRow("a file named twice") << "" << "--journal j URL{name}/{index} a.bin b.bin ./a.bin" << 2 << QStringList() << QByteArray(" >> \"./a.bin\" is named twice: it is \"a.bin\" too \n");
    QTest::newRow("no {name} or {path}") << "" << "--journal j URL{index} a.bin b.bin" << 2 << QStringList() << QByteArray(" >> Invalid URL_TEMPLATE: neither {name} nor {path}: every file would go to the same addresses \n");
    QTest::newRow("{name} in the host: a name that makes no address") << "" << "--retries 0 --journal j http://{name}.localhost/{index} a.bin 'c d.bin'" << 2 << QStringList() << QByteArray(" >> Invalid URL_TEMPLATE: \"c d.bin\": not a usable address: http://c%20d.bin.localhost/0 \n");
    QTest::newRow("no --journal") << "" << "URL{name}/{index} a.bin b.bin" << 2 << QStringList() << QByteArray(" >> Several files need --journal PATH: one journal records them all \n");
    QTest::newRow("the journal one of the files") << "" << "--journal ./b.bin URL{name}/{index} a.bin b.bin" << 2 << QStringList() << QByteArray(" >> Journal not usable: \"./b.bin\" is one of the files \n");
    QTest::newRow("--result one of the files") << "" << "--journal j --result b.bin URL{name}/{index} a.bin b.bin" << 2 << QStringList() << QByteArray(" >> Cannot write --result: \"b.bin\" is one of the files \n");
    QTest::newRow("--result one of the files, after a missing one") << "" << "--journal j --result ./b.bin URL{name}/{index} a.bin gone.bin b.bin" << 2 << QStringList() << QByteArray(" >> Cannot write --result: \"./b.bin\" is one of the files \n");
    QTest::newRow("a folder") << "" << "--journal j URL{name}/{index} a.bin sub" << 2 << QStringList() << QByteArray(" >> \"sub\" is a folder: list its files with --files-from, as find \"sub\" -type f > list makes \n");
    QTest::newRow("a folder as the one FILE") << "" << "URL{index} sub" << 2 << QStringList() << QByteArray(" >> \"sub\" is a folder: list its files with --files-from, as find \"sub\" -type f > list makes \n");
    QTest::newRow("standard input among the files") << "" << "--journal j URL{name}/{index} a.bin - < b.bin" << 2 << QStringList() << QByteArray(" >> \"-\" is standard input: a stream is sent in a run of its own \n");
}

// Every file checked before anything is sent; a file that fails ends alone.
void TestUploadFile::manyFiles()
{
    QFETCH(QString, receiverOptions);
    QFETCH(QString, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, sent);
    QFETCH(QByteArray, shown);
    const ManyFiles folder(testFile.folder(), testFile.content().left(200000));
    const QString &many = folder.path;
    QVERIFY(folder.written);
    ReceiverProcess receiver(receiverOptions.split(QLatin1Char(' '), Qt::SkipEmptyParts));
    QVERIFY(receiver.isListening());
    const UploaderRun run = runMany(receiver, many, arguments);
    QVERIFY2(run.exitCode == exitCode, run.errorOutput.constData());
    QVERIFY2(exitCode == 2 ? run.errorOutput == shown : run.errorOutput.contains(shown), run.errorOutput.constData());
    QCOMPARE(sentPaths(receiver), sent);
    // No file sent is written to, not even by a refused run's summary.
    QFile b(QStringLiteral("b.bin"));
    QVERIFY(!b.open(QIODevice::ReadOnly) || b.readAll() == QByteArray(100, 'b'));
    // A refused run leaves no journal, beside a file or where --journal says.
    QCOMPARE(QDir(many).entryList({ QStringLiteral("*journal*"), QStringLiteral("j") }, QDir::Files).isEmpty(), exitCode == 2);
    QFile result(QStringLiteral("r"));
    if (!result.open(QIODevice::ReadOnly))
        return;
    // Each chunk's line names its file, a summary follows for each file, then the run's, last.
    const QList<QByteArray> lines = result.readAll().trimmed().split('\n');
    QStringList files;
    for (const QByteArray &line : lines) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        files << object.value(QStringLiteral("file")).toString() + (object.contains(QStringLiteral("index")) ? QStringLiteral(" chunk ") : QStringLiteral(" ")) + QString::number(object.value(QStringLiteral("exit")).toInt());
    }
    QCOMPARE(files.mid(files.size() - 4), (QStringList{ QStringLiteral("a.bin 0"), QStringLiteral("b.bin 1"), QStringLiteral("sub/c d.bin 0"), QStringLiteral(" 1") }));
    QCOMPARE(files.count(QStringLiteral("a.bin chunk 0")), 4);
    QCOMPARE(files.count(QStringLiteral("b.bin chunk 1")), 1);
}

// A run cut short, sent again: only what is missing goes; a file changed since is refused.
void TestUploadFile::manyFilesResumed()
{
    const ManyFiles folder(testFile.folder(), testFile.content().left(200000));
    const QString &many = folder.path;
    QVERIFY(folder.written);
    const QString arguments = QStringLiteral("--journal j --retries 0 URL{name}/{index} a.bin b.bin 'sub/c d.bin'");
    ReceiverProcess receiver({ QStringLiteral("--fail-path"), QStringLiteral("/a.bin/2"), QStringLiteral("--fail-times"), QStringLiteral("1") });
    QVERIFY(receiver.isListening());
    const UploaderRun run = runMany(receiver, many, arguments);
    QVERIFY2(run.exitCode == 75, run.errorOutput.constData());
    QVERIFY2(run.errorOutput.contains(" >> File \"a.bin\": status 75, 1 of 4 chunks not stored (65536 Byte) \n >> Chunks: 5 stored, 1 failed"), run.errorOutput.constData());
    QCOMPARE(receiver.storedCount(), 6);
    const UploaderRun again = runMany(receiver, many, arguments);
    QVERIFY2(again.exitCode == 0, again.errorOutput.constData());
    QCOMPARE(receiver.storedCount(), 7);
    QCOMPARE(receiver.storedHeaderLines(7).value(0), QByteArray("POST /up/a.bin/2 HTTP/1.1"));
    QVERIFY(writeTestFile(QStringLiteral("b.bin"), QByteArray(101, 'b')));
    const UploaderRun changed = runMany(receiver, many, arguments);
    QCOMPARE(changed.exitCode, 2);
    QCOMPARE(changed.errorOutput, QByteArray(" >> Journal not usable: \"b.bin\": its size differs from this run's; --restart sends every chunk again \n"));
    QCOMPARE(receiver.storedCount(), 7);
}

// 60 small files, four chunks in flight: a handful of connections, not one per file.
void TestUploadFile::manyFilesShareConnections()
{
    const ManyFiles folder(testFile.folder(), QByteArray());
    const QString &many = folder.path;
    QVERIFY(folder.written);
    QByteArray list;
    for (int i = 0; i < 60; ++i) {
        QVERIFY(writeTestFile(QStringLiteral("s%1").arg(i), QByteArray(1, 's')));
        list += "s" + QByteArray::number(i) + '\n';
    }
    QVERIFY(writeTestFile(QStringLiteral("list"), list));
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    const UploaderRun run = runMany(receiver, many, QStringLiteral("--parallel 4 --journal j --files-from list URL{name}/{index}"));
    QVERIFY2(run.exitCode == 0, run.errorOutput.constData());
    QSet<int> connections;
    for (int i = 1; i <= receiver.storedCount(); ++i)
        connections.insert(receiver.storedConnection(i));
    QCOMPARE(receiver.storedCount(), 60);
    QVERIFY2(connections.size() <= 8, QByteArray::number(connections.size()).constData());
}

QTEST_GUILESS_MAIN(TestUploadFile)
#include "tst_uploadfile.moc"

void TestUploadFile::streams_data()
{
    // A shell line that runs "$UPLOADER" "$@" on a stream of $FILE; $FIFO is a FIFO.
    QTest::addColumn<QString>("input");
    QTest::addColumn<QStringList>("options");
    // The address, PORT standing for the receiver's; empty for the usual.
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("chunksStored");
    QTest::addColumn<QByteArray>("shown");
    const QString pipe = QStringLiteral("cat \"$FILE\" | exec \"$UPLOADER\" \"$@\" -");
    QTest::newRow("a pipe: the chunks of the file") << pipe << with(QString()) << QString() << 0 << 16 << QByteArray(" >> No journal: a run that fails sends the whole input again ");
    QTest::newRow("a FIFO") << QStringLiteral("cat \"$FILE\" > \"$FIFO\" & exec \"$UPLOADER\" \"$@\" \"$FIFO\"") << with(QString()) << QString() << 0 << 16 << QByteArray();
    QTest::newRow("written 1000 bytes at a time: whole chunks") << QStringLiteral("dd if=\"$FILE\" bs=1000 2>/dev/null | exec \"$UPLOADER\" \"$@\" -") << with(QStringLiteral("--parallel 2")) << QString() << 0 << 16 << QByteArray();
    QTest::newRow("an empty device: one empty chunk") << QStringLiteral("exec \"$UPLOADER\" \"$@\" - < /dev/null") << with(QString()) << QString() << 0 << 1 << QByteArray();
    QTest::newRow("standard input from the file") << QStringLiteral("exec \"$UPLOADER\" \"$@\" - < \"$FILE\"") << with(QString()) << QString() << 0 << 16 << QByteArray();
    QTest::newRow("/dev/stdin from the file: no journal beside it") << QStringLiteral("exec \"$UPLOADER\" \"$@\" /dev/stdin < \"$FILE\"") << with(QString()) << QString() << 0 << 16 << QByteArray(" >> No journal: a run that fails sends the whole input again ");
    QTest::newRow("a FIFO's journal refused: its writer still waits") << QStringLiteral("printf '{\"uploader_file_journal\":2,\"chunk_size\":1,\"stream\":true,\"template\":\"\"}\\n' > \"$FIFO.journal\"; cat \"$FILE\" > \"$FIFO\" & \"$UPLOADER\" \"$@\" --journal \"$FIFO.journal\" \"$FIFO\"; s=$?; cat \"$FIFO\" | cmp - \"$FILE\" && exit $s") << with(QString()) << QString() << 2 << 0 << QByteArray(" >> Journal not usable: its chunk_size differs from this run's; --restart sends every chunk again ");
    QTest::newRow("--verbose: a token in the address masked") << pipe << with(QStringLiteral("--verbose --parallel 1")) << "http://user:hunter2@127.0.0.1:PORT/chunk/{index}?key=secret" << 0 << 16 << QByteArray("> POST /chunk/0?key=*** HTTP/1.1\n");
    QTest::newRow("{total} refused") << pipe << with(QString()) << "http://127.0.0.1:PORT/chunk/{index}?total={total}" << 2 << 0 << QByteArray(" >> Invalid URL_TEMPLATE: {total} is not known before a stream ends ");
    QTest::newRow("{count} refused") << pipe << with(QString()) << "http://127.0.0.1:PORT/chunk/{index}?count={count}" << 2 << 0 << QByteArray(" >> Invalid URL_TEMPLATE: {count} is not known before a stream ends ");
    QTest::newRow("a terminal as standard input refused") << QStringLiteral("exec \"$UPLOADER\" \"$@\" - < \"$TTY\"") << with(QString()) << QString() << 2 << 0 << QByteArray(" >> Standard input is a terminal: pipe the data in, or name a file ");
    QTest::newRow("standard input closed refused") << QStringLiteral("exec \"$UPLOADER\" \"$@\" - <&-") << with(QString()) << QString() << 2 << 0 << QByteArray(" >> Standard input is closed: pipe the data in, or name a file ");
    QTest::newRow("--result naming the piped standard input refused") << pipe << with(QStringLiteral("--result /dev/stdin")) << QString() << 2 << 0 << QByteArray(" >> Cannot write --result: \"/dev/stdin\" is FILE itself ");
    QTest::newRow("a terminal named refused") << QStringLiteral("exec \"$UPLOADER\" \"$@\" \"$TTY\"") << with(QString()) << QString() << 2 << 0 << QByteArray(" >> Input file is a terminal: pipe the data in, or name a file ");
#ifndef UPLOADER_SANITIZE
    // Under 16 GB of address space, whatever the machine has; the sanitizers reserve more than that.
    QTest::newRow("16 buffers of 4 GiB refused") << QStringLiteral("ulimit -v 16000000; ") + pipe << QStringList{ QStringLiteral("--parallel"), QStringLiteral("16"), QStringLiteral("--chunk-size"), QStringLiteral("4G") } << QString() << 2 << 0 << QByteArray(" >> Not enough memory: a stream holds 16 chunks of 4294967296 Byte, 68719476736 Byte in all");
#endif
}

// Every chunk of the stream once, with the file's bytes for its index.
void TestUploadFile::streams()
{
    QFETCH(QString, input);
    QFETCH(QStringList, options);
    QFETCH(QString, url);
    QFETCH(int, exitCode);
    QFETCH(int, chunksStored);
    QFETCH(QByteArray, shown);
    ReceiverProcess receiver;
    QVERIFY(receiver.isListening());
    Upload upload = prepare(receiver);
    upload.url = QString(url.isEmpty() ? streamUrl : url).replace(QLatin1String("PORT"), QString::number(receiver.port()));
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(terminal >= 0 && ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0);
    upload.environment.insert(QStringLiteral("TTY"), QString::fromLocal8Bit(::ptsname(terminal)));
    const UploaderRun run = runInShell(&upload, input, options);
    checkEnding(run, exitCode, exitCode == 0 ? QByteArray(" >> Bye... ") : QByteArray(), shown);
    const QMap<int, QList<QByteArray>> bodies = bodiesByIndex(receiver);
    QVERIFY2(receiver.storedCount() == chunksStored, run.errorOutput.constData());
    QCOMPARE(bodies.size(), chunksStored);
    ::close(terminal);
    const bool empty = input.contains(QLatin1String("< /dev/null"));
    for (auto it = bodies.cbegin(); it != bodies.cend(); ++it)
        QCOMPARE(it.value().value(0), empty ? QByteArray() : testFile.content().mid(it.key() << 16, 1 << 16));
}

// The server holds every answer: the stream is read no further than the chunks in flight and the
// FIFO's own buffer, and a signal still ends the run while the producer waits.
void TestUploadFile::streamReadOnlyAsSent()
{
    ReceiverProcess receiver({ QStringLiteral("--hold-after"), QStringLiteral("0") });
    QVERIFY(receiver.isListening());
    Upload upload = prepare(receiver);
    upload.url = QString(streamUrl).replace(QLatin1String("PORT"), QString::number(receiver.port()));
    const QByteArray fifo = QFile::encodeName(testFile.pathOf(QStringLiteral("held.fifo")));
    ::unlink(fifo.constData());
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    upload.file = QFile::decodeName(fifo);
    // Read and write: the open does not wait, and the FIFO never ends while the test holds it.
    const int producer = ::open(fifo.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(producer >= 0);
    OwnedProcess process;
    upload.start(&process, with(QStringLiteral("--parallel 2")));
    QVERIFY(process.waitForStarted());
    const QByteArray piece(4096, 'x');
    qint64 written = 0;
    const auto fill = [&]() {
        ssize_t count = 0;
        while (written < (qint64(64) << 20) && (count = ::write(producer, piece.constData(), size_t(piece.size()))) > 0)
            written += count;
        return count < 0 && errno == EAGAIN;
    };
    QTRY_VERIFY_WITH_TIMEOUT(fill() && receiver.heldCount() >= 2, 60000);
    // The program may have made the FIFO's buffer larger.
    QVERIFY2(written <= 2 * (qint64(1) << 16) + ::fcntl(producer, F_GETPIPE_SZ), QByteArray::number(written).constData());
    process.terminate();
    UploaderRun run;
    finish(&process, &run);
    ::close(producer);
    checkEnding(run, 143, " >> Exit with error! ");
}

void TestUploadFile::streamResumed_data()
{
    // The byte changed in the stream read again; -1 none, -2 a file's journal first, -3 the stream cut after two chunks,
    // -4 the journal without chunk 1 and the stream cut 100 bytes into it, -5 the journal without chunk 1.
    QTest::addColumn<int>("changedAt");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    // Chunks the second run sent.
    QTest::addColumn<int>("chunksSent");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("same bytes: the stored chunks checked, not sent") << -1 << with(QString()) << 0 << 13 << QByteArray(" >> Chunks: 13 stored, 0 failed, 3 from the journal, of 16 ");
    QTest::newRow("a stored chunk changed: nothing sent") << 70000 << with(QString()) << 1 << 0 << QByteArray(" >> Chunk 1 [65536, 131072): the input differs from the one the journal recorded ");
    QTest::newRow("a chunk not stored changed: sent") << 900000 << with(QString()) << 0 << 13 << QByteArray(" >> Chunks: 13 stored, 0 failed, 3 from the journal, of 16 ");
    QTest::newRow("a stream shorter than the one stored") << -3 << with(QString()) << 1 << 0 << QByteArray(" >> The input ended after 131072 Byte, before the chunks the journal recorded: it differs from the one the journal recorded ");
    QTest::newRow("a stream ending inside a chunk missing before stored ones") << -4 << with(QString()) << 1 << 0 << QByteArray(" >> The input ended after 65636 Byte, before the chunks the journal recorded: it differs from the one the journal recorded ");
    QTest::newRow("a chunk missing between stored ones: sent") << -5 << with(QString()) << 0 << 14 << QByteArray(" >> Chunks: 14 stored, 0 failed, 2 from the journal, of 16 ");
    QTest::newRow("another chunk size refused") << -1 << QStringList{ QStringLiteral("--chunk-size"), QStringLiteral("32K") } << 2 << 0 << QByteArray(" >> Journal not usable: its chunk_size differs from this run's; --restart sends every chunk again ");
    QTest::newRow("--restart sends every chunk") << 70000 << with(QStringLiteral("--restart")) << 0 << 16 << QByteArray(" >> Chunks: 16 stored, 0 failed, 0 from the journal, of 16 ");
    QTest::newRow("a file's journal refused") << -2 << with(QString()) << 2 << 0 << QByteArray(" >> Journal not usable: it is a file's journal, and FILE is a stream; --restart sends every chunk again ");
}

// A first run stores chunks 0 to 2 of a pipe and fails on chunk 3; the second reads the stream again with the same journal.
void TestUploadFile::streamResumed()
{
    QFETCH(int, changedAt);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(int, chunksSent);
    QFETCH(QByteArray, shown);
    const auto runOn = [this](const ReceiverProcess &receiver, const QByteArray &content, const QStringList &more) {
        Upload upload = prepare(receiver, testFile.pathOf(QStringLiteral("stream.bin")), content);
        upload.url = QString(streamUrl).replace(QLatin1String("PORT"), QString::number(receiver.port()));
        upload.environment.insert(QStringLiteral("FILE"), upload.file);
        upload.environment.insert(QStringLiteral("UPLOADER"), QStringLiteral(UPLOADER_FILE_BINARY));
        const QStringList arguments = QStringList{ QStringLiteral("--journal"), testFile.pathOf(QStringLiteral("stream.journal")), QStringLiteral("--parallel"), QStringLiteral("1") } + more + QStringList{ upload.url };
        return UploaderRun::run(QStringList{ QStringLiteral("-c"), QStringLiteral("cat \"$FILE\" | exec \"$UPLOADER\" \"$@\" -"), QStringLiteral("sh") } + arguments,
                                upload.environment, QStringLiteral("/bin/sh"));
    };
    const QString journal = testFile.pathOf(QStringLiteral("stream.journal"));
    QFile::remove(journal);
    // One receiver for both runs: the template, its port included, is the journal's.
    ReceiverProcess receiver({ QStringLiteral("--fail-path"), QStringLiteral("/chunk/3?"), QStringLiteral("--fail-status"), QStringLiteral("400"),
                               QStringLiteral("--fail-times"), QStringLiteral("1") });
    QVERIFY(receiver.isListening());
    if (changedAt == -2) {
        Upload file = prepare(receiver);
        file.url = QString(streamUrl).replace(QLatin1String("PORT"), QString::number(receiver.port()));
        QCOMPARE(file.run(with(QStringLiteral("--parallel 1 --journal ") + journal)).exitCode, 1);
    } else {
        checkEnding(runOn(receiver, testFile.content(), with(QString())), 1, " >> Exit with error! ");
    }
    QFile recorded(journal);
    QVERIFY(recorded.open(QIODevice::ReadWrite));
    QByteArray before = recorded.readAll();
    QVERIFY2(before.count('\n') == 4, before.constData());
    QVERIFY(before.startsWith(changedAt == -2 ? "{\"uploader_file_journal\":2,\"chunk_size\"" : "{\"uploader_file_journal\":2,\"chunk_size\":65536,\"stream\":true,\"template\":\"http://user:***@"));
    if (changedAt <= -4) {
        // As if chunk 1 had failed while chunk 2 was stored beside it.
        const int line = before.indexOf("\"index\":1,");
        before.remove(before.lastIndexOf('\n', line) + 1, before.indexOf('\n', line) - before.lastIndexOf('\n', line));
        QVERIFY(recorded.resize(0) && recorded.write(before) == before.size() && recorded.flush());
    }
    QByteArray content = testFile.content();
    if (changedAt >= 0)
        content[changedAt] = char(content.at(changedAt) ^ 1);
    if (changedAt == -3 || changedAt == -4)
        content.truncate(changedAt == -3 ? 2 << 16 : (1 << 16) + 100);
    const int firstRun = receiver.storedCount();
    const UploaderRun run = runOn(receiver, content, options);
    checkEnding(run, exitCode, exitCode == 0 ? " >> Bye... " : exitCode == 1 ? " >> Exit with error! " : "", shown);
    QCOMPARE(receiver.storedCount() - firstRun, chunksSent);
    const QMap<int, QList<QByteArray>> bodies = bodiesByIndex(receiver);
    for (auto it = bodies.cbegin(); it != bodies.cend() && exitCode == 0; ++it)
        QCOMPARE(it.value().constLast(), content.mid(it.key() << 16, 1 << 16));
    if (exitCode != 0) {
        QVERIFY(recorded.seek(0));
        QCOMPARE(recorded.readAll(), before);
    }
}
