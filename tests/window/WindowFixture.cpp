#include "WindowFixture.h"

#include "platform/TempFolder.h"
#include "platform/qt/Application.h"
#include "ui/Glyphs.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unistd.h>

QStringList Entries(const std::string& folder)
{
    return QDir(QString::fromLocal8Bit(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                                         QDir::Name);
}

int ToolbarX(TMainForm* form, QWidget* button)
{
    return button->mapTo(form->Panel1, QPoint(0, 0)).x();
}

std::string TWindowFixture::BookPath() const
{
    return work->filePath(QStringLiteral("book")).toStdString();
}

TMainForm* TWindowFixture::Start(const TBookSource& source)
{
    // As the program starts a book: its copying and unpacking begun before the
    // window is made, which takes them over.
    std::unique_ptr<TStartUpAhead> ahead = startAhead ? TMainForm::BeginStartUp(source) : nullptr;
    form = std::make_unique<TMainForm>(source, ahead.get());
    loadsEnded.clear();
    loadsStarted = 0;
    startsBeforeTimer = -1;
    connect(form->WebBrowser1->page(), &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
            ++loadsStarted;
        else
            loadsEnded << info.url().fileName();
    });
    // Connected after the window's own handler: the timer's second load of the
    // start page has been asked for. With no load under way it is reported as
    // started a moment later; one under way simply goes on with it, and ends once.
    connect(form->Timer1, &QTimer::timeout, this, [this] {
        const bool underWay = loadsStarted > static_cast<int>(loadsEnded.size());
        startsBeforeTimer = underWay ? -1 : loadsStarted;
    });
    form->WaitForStartUp();
    return form.get();
}

TMainForm* TWindowFixture::StartSample(const BookHeader& header)
{
    return Start(WriteBook(BookPath(), header, SampleEntries()));
}

TMainForm* TWindowFixture::StartBook(const std::vector<TBookEntry>& entries, const BookHeader& header)
{
    return Start(WriteBook(BookPath(), header, entries));
}

bool TWindowFixture::WaitForCaption(const QString& caption, int ms)
{
    return QTest::qWaitFor([&] { return form->windowTitle() == caption; }, ms);
}

bool TWindowFixture::WaitForLoad(const QString& file, int ms)
{
    return QTest::qWaitFor(
        [&] {
            // Once the start-up timer has fired with no load under way, its load must
            // have begun: until the engine says so, the page reports the first
            // load's end and no loading.
            const bool timerLoadBegun = startsBeforeTimer < 0 || loadsStarted > startsBeforeTimer;
            if (!(timerLoadBegun && !loadsEnded.isEmpty() && loadsEnded.last() == file
                  && form->WebBrowser1->url().fileName() == file && !form->WebBrowser1->page()->isLoading()))
                return false;
            // The signals alone do not tell: the engine may report the first load of
            // the start page as ended when the start-up timer's second one for it
            // comes, while it goes on making the first page, which may have no body
            // yet. A script run then fails.
            return Evaluate(QStringLiteral("document.readyState")).toString() == QLatin1String("complete");
        },
        ms);
}

QStringList TWindowFixture::MessageTexts() const
{
    QStringList texts;
    for (const auto& m : messages)
        texts << m.Text;
    return texts;
}

QWidget* TWindowFixture::PageWidget() const
{
    return form->WebBrowser1->focusProxy() ? form->WebBrowser1->focusProxy() : form->WebBrowser1;
}

void TWindowFixture::Run(const QString& script)
{
    form->WebBrowser1->page()->runJavaScript(script);
}

QVariant TWindowFixture::Evaluate(const QString& script)
{
    // Shared with the call back, which may come after a wait that gave up.
    auto answer = std::make_shared<std::optional<QVariant>>();
    form->WebBrowser1->page()->runJavaScript(script, [answer](const QVariant& result) { *answer = result; });
    if (!QTest::qWaitFor([&] { return answer->has_value(); }, 10000))
        return {};
    return **answer;
}

void TWindowFixture::Click(const QString& id)
{
    QPoint centre(-1, -1);
    form->WebBrowser1->page()->runJavaScript(
        QStringLiteral("(() => { const r = document.getElementById('%1').getBoundingClientRect();"
                       " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
            .arg(id),
        [&](const QVariant& result) {
            const QVariantList xy = result.toList();
            if (xy.size() == 2)
                centre = QPoint(qRound(xy[0].toDouble()), qRound(xy[1].toDouble()));
        });
    QTRY_VERIFY(centre.x() >= 0);
    QVERIFY(WaitForFirstPaint());
    QTest::mouseClick(PageWidget(), Qt::LeftButton, {}, centre);
}

bool TWindowFixture::WaitForFirstPaint(int ms)
{
    return QTest::qWaitFor(
        [&] { return Evaluate(QStringLiteral("performance.getEntriesByType('paint').length > 0")).toBool(); }, ms);
}

void TWindowFixture::initTestCase()
{
    SetMessageBoxHook([this](const TMessageBoxRequest& request) {
        messages.push_back(request);
        if (whileAMessageShows)
            whileAMessageShows();
    });
    testRoot = QString::fromLocal8Bit(platform::TempRoot());
}

void TWindowFixture::init()
{
    work = std::make_unique<QTemporaryDir>(testRoot + QStringLiteral("/window-test-XXXXXX"));
    QVERIFY(work->isValid());
    const QString tmp = work->filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(tmp));
    ::setenv("TMPDIR", tmp.toLocal8Bit().constData(), 1);
    tempPath = GetTempPath();
    messages.clear();
    whileAMessageShows = nullptr;
    startAhead = true;
    SetApplicationTitle(AppTitle);
}

void TWindowFixture::cleanup()
{
    form.reset();
    work.reset();
}

TModalProbe::TModalProbe(std::function<void(QWidget*)> handler) : onModal(std::move(handler))
{
    timer.setInterval(20);
    connect(&timer, &QTimer::timeout, this, [this] { Poll(); });
    timer.start();
}

void TModalProbe::Poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr)
        return;
    if (modal != current) {
        current = modal;
        Seen << QString::fromLatin1(modal->metaObject()->className());
        if (onModal)
            onModal(modal);
    }
    if (QApplication::activeModalWidget() == modal && modal->isVisible()) {
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }
    current = nullptr;
}

namespace {

std::map<std::string, TSuiteRunner>& Suites()
{
    static std::map<std::string, TSuiteRunner> suites;
    return suites;
}

} // namespace

bool RegisterWindowSuite(const char* name, TSuiteRunner run)
{
    return Suites().emplace(name, std::move(run)).second;
}

// window_tests SUITE [QTest options]   runs one suite;
// window_tests --suites NAME...        checks that exactly these suites exist (the
//                                      build lists them, one CTest entry each);
// window_tests                         runs every suite, one after the other.
int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--suites") == 0) {
        std::set<std::string> listed(argv + 2, argv + argc);
        std::set<std::string> known;
        for (const auto& [name, run] : Suites())
            known.insert(name);
        if (listed == known)
            return 0;
        for (const auto& name : known)
            if (!listed.count(name))
                std::fprintf(stderr, "suite %s has no CTest entry\n", name.c_str());
        for (const auto& name : listed)
            if (!known.count(name))
                std::fprintf(stderr, "no suite named %s\n", name.c_str());
        return 1;
    }

    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // Without a runtime folder Qt makes one in TMPDIR, which the tests point at
    // folders whose contents they check.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    application.setWindowIcon(ui::ProgramIconResource());

    if (argc >= 2 && argv[1][0] != '-') {
        const auto suite = Suites().find(argv[1]);
        if (suite == Suites().end()) {
            std::fprintf(stderr, "no suite named %s\n", argv[1]);
            return 2;
        }
        // QTest sees the program name and what follows the suite's name.
        std::vector<char*> args{argv[0]};
        args.insert(args.end(), argv + 2, argv + argc);
        return suite->second(static_cast<int>(args.size()), args.data());
    }
    int failures = 0;
    for (const auto& [name, run] : Suites())
        failures += run(argc, argv);
    return failures;
}

bool StickThePage(TMainForm* form)
{
    QWebEnginePage* page = form->WebBrowser1->page();
    page->runJavaScript(QStringLiteral("for (;;) {}"));
    // Shared with the call back, which may come long after this gave up.
    auto answered = std::make_shared<bool>(false);
    page->runJavaScript(QStringLiteral("1"), [answered](const QVariant& result) { *answered = result.toInt() == 1; });
    QTest::qWait(1500);
    return !*answered;
}

bool HoldThePage(TMainForm* form, int ms)
{
    const qint64 pid = form->WebBrowser1->page()->renderProcessPid();
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), SIGSTOP) != 0)
        return false;
    QTimer::singleShot(ms, [pid] { ::kill(static_cast<pid_t>(pid), SIGCONT); });
    return true;
}
