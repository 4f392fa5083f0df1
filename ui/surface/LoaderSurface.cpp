// The loader form and the load steps of a description file.
//
// Threads: GUI thread only. A download is moved on by DownloadTimer, so the
// event loop keeps running while a server is slow; parsing a file that is
// on disk runs to its end in one go and shows progress by repainting, never
// by entering the event loop.

#include "LoaderSurface.h"

#include "MStruct.h"
#include "Text.h"
#include "UiText.h"

#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

// Each tick of DownloadTimer advances the download by one DownloadStep, so the event loop runs
// between steps.
constexpr int DownloadTickMs = 10;
// QProgressBar takes int values, so byte counts are capped at this value; a 5,000,000,000-byte
// file shows as 2147483647.
constexpr int ProgressMaxMask = 0x7FFFFFFF;

// Reads in binary mode. It fails only when the file cannot be opened or the stream goes bad.
// Reaching end of file is not an error.
bool ReadWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Clamps rather than wraps: any value above ProgressMaxMask becomes ProgressMaxMask.
int ProgressValue(uint64_t value) {
    return static_cast<int>(std::min<uint64_t>(value, ProgressMaxMask));
}

} // namespace

// Keys are upper-cased ASCII, so names that differ only in ASCII case share one slot, and a later
// Add replaces the earlier surface.
void TSurfaceCache::Add(const std::string& name, std::shared_ptr<ISurfaceLoadTarget> surface) {
    Surfaces[platform::UpperAscii(name)] = std::move(surface);
}

std::shared_ptr<ISurfaceLoadTarget> TSurfaceCache::Find(const std::string& name) const {
    const auto it = Surfaces.find(platform::UpperAscii(name));
    return it == Surfaces.end() ? nullptr : it->second;
}

// Dereferences every stored surface, in the map's own order.
void TSurfaceCache::ForEach(const std::function<void(ISurfaceLoadTarget&)>& visit) const {
    for (const auto& [name, surface] : Surfaces)
        visit(*surface);
}

TfrmLoaderSurface::TfrmLoaderSurface(TSurfaceFactory factory, QWidget* parent)
    : QWidget(parent), Factory(std::move(factory)) {
    setObjectName("frmLoaderSurface");
    resize(516, 373);
    BuildControls();
    DownloadTimer.setInterval(DownloadTickMs);
    connect(&DownloadTimer, &QTimer::timeout, this, &TfrmLoaderSurface::DownloadTick);
}

TfrmLoaderSurface::~TfrmLoaderSurface() {
    CancelLoad();
}

void TfrmLoaderSurface::BuildControls() {
    nedname = new QLabel(this);
    nedname->setObjectName("nedname");
    nedname->setGeometry(8, 8, 417, 21);
    nedname->setAlignment(Qt::AlignLeft | Qt::AlignBottom);

    progress = new QProgressBar(this);
    progress->setObjectName("progress");
    progress->setGeometry(8, 33, 417, 21);
    progress->setTextVisible(false);

    nedstatus = new QLabel(tr("Checking ftp possibility"), this);
    nedstatus->setObjectName("nedstatus");
    nedstatus->setGeometry(8, 58, 417, 21);
    nedstatus->setAlignment(Qt::AlignCenter);
    QFont bold = nedstatus->font();
    bold.setBold(true);
    nedstatus->setFont(bold);
    nedstatus->setAutoFillBackground(true);
    QPalette colours = nedstatus->palette();
    colours.setColor(QPalette::Window, colours.color(QPalette::Highlight));
    colours.setColor(QPalette::WindowText, colours.color(QPalette::HighlightedText));
    nedstatus->setPalette(colours);

    btnload = new QPushButton(tr("Load"), this);
    btnload->setObjectName("btnload");
    btnload->setGeometry(433, 33, 75, 21);
    connect(btnload, &QPushButton::clicked, this, &TfrmLoaderSurface::btnloadClick);
}

// Any earlier load is cancelled first. If the factory throws or returns null, the load ends as
// ssFileLoadError. After StartLoad, only ssDownloading goes through the timer. Every other status,
// errors included, goes to ParseAll, whose first LoadStep returns at once when not loading, so
// Finish still runs.
void TfrmLoaderSurface::LoadSurface(const std::string& name, TSurfaceCache* cache,
                                    std::shared_ptr<TDeviceNodeBase> device) {
    CancelLoad();
    Name = name;
    Cache = cache;
    Device = std::move(device);
    show();
    FileName = NedFileName(name);
    nedname->setText(FromEngineText(FileName));
    btnload->setEnabled(false);
    Active = true;
    Status = ssIdle;
    try {
        Surface = Factory ? Factory() : nullptr;
    } catch (...) {
        Surface.reset();
    }
    if (!Surface) {
        Status = ssFileLoadError;
        Finish();
        return;
    }
    StartLoad(FileName);
    ShowStatus();
    if (Status == ssDownloading) {
        DownloadTimer.start();
        return;
    }
    ParseAll();
}

// Retries with the name, cache and device of the last LoadSurface call.
void TfrmLoaderSurface::btnloadClick() {
    LoadSurface(Name, Cache, Device);
}

// Resets progress and the known FTP size before each attempt, including the second attempt after a
// finished download.
SurfaceStatus TfrmLoaderSurface::StartLoad(const std::string& fileName) {
    progress->setValue(0);
    FtpFileSize = TFtpDownload::SizeUnknown;
    std::string safe;
    // A name that SafePathName rejects ends as ssNotFound, without searching the disk or
    // contacting a server.
    if (!SafePathName(fileName, safe)) {
        Status = ssNotFound;
        return Status;
    }
    std::optional<std::string> path = FindNedFile(Config.NedDirs, safe);
    // After a download the saved file is expected; missing, it fails to read.
    if (!path && Status != ssIdle && !Config.NedDirs.empty())
        path = NedPath(static_cast<int>(Config.NedDirs.size()) - 1, safe);
    if (path)
        LocalLoad(*path);
    else
        Fetch(fileName, safe);
    return Status;
}

// The progress range is the file's byte count, so LoadStep can show the reader's position
// directly.
void TfrmLoaderSurface::LocalLoad(const std::string& path) {
    Status = ssLoading;
    std::string content;
    if (!ReadWholeFile(path, content)) {
        Status = ssFileLoadError;
        return;
    }
    StreamSize = content.size();
    progress->setRange(0, ProgressValue(StreamSize));
    progress->setValue(0);
    Surface->BeginLoad(std::move(content));
}

// Without a configured server the file counts as not found. The download is saved under the first
// directory, index 0. The status comes from Download.Start, and only ssDownloading starts the
// timer.
void TfrmLoaderSurface::Fetch(const std::string& fileName, const std::string& safeName) {
    if (Config.FtpServer.empty()) {
        Status = ssNotFound;
        return;
    }
    LocalFileName = NedPath(0, safeName);
    const std::optional<std::string> remote = EncodeFtpPath(Config.FtpDir, fileName);
    if (!remote) {
        Status = ssFtpFileNotFound;
        return;
    }
    if (LocalFileName.empty()) {
        Status = ssFileLoadError;
        return;
    }
    Status = Download.Start(
        {Config.FtpServer, Config.FtpUser, Config.FtpPass, *remote, LocalFileName, FtpLimits});
}

// The size is taken once, on the first step that reports something other than SizeUnknown. Later
// steps only move the value.
SurfaceStatus TfrmLoaderSurface::DownloadStep() {
    if (Status != ssDownloading) return Status;
    Status = Download.Step();
    if (FtpFileSize == TFtpDownload::SizeUnknown && Download.FileSize() != FtpFileSize) {
        FtpFileSize = Download.FileSize();
        progress->setRange(0, static_cast<int>(FtpFileSize & ProgressMaxMask));
    }
    progress->setValue(ProgressValue(Download.Received()));
    return Status;
}

SurfaceStatus TfrmLoaderSurface::LoadStep() {
    if (Status != ssLoading) return Status;
    size_t position = 0;
    ISurfaceLoadTarget::TSectionResult result;
    try {
        result = Surface->LoadSection(position);
        if (result == ISurfaceLoadTarget::TSectionResult::Handled) {
            progress->setValue(ProgressValue(position));
            return Status;
        }
        if (result == ISurfaceLoadTarget::TSectionResult::NoSection && position == StreamSize) {
            progress->setValue(progress->maximum());
            Status = ssLoaded;
            Surface->FinishLoad();
        } else {
            Status = ssCorrupted;
        }
    } catch (...) {
        Status = ssCorrupted;
    }
    Surface->EndLoad();
    return Status;
}

// Once the download leaves ssDownloading, the timer stops. Any result other than ssDownloaded ends
// the load. Otherwise the saved file is loaded and parsed.
void TfrmLoaderSurface::DownloadTick() {
    if (DownloadStep() == ssDownloading) return;
    DownloadTimer.stop();
    ShowStatus();
    if (Status != ssDownloaded) {
        Finish();
        return;
    }
    StartLoad(FileName);
    ShowStatus();
    ParseAll();
}

// Repaints only after progress has moved by at least one hundredth of the maximum. A maximum of
// 5000 repaints every 50 bytes; a maximum below 200 gives a step of 1.
void TfrmLoaderSurface::ParseAll() {
    int shown = progress->value();
    const int step = std::max(1, progress->maximum() / 100);
    while (LoadStep() == ssLoading) {
        if (progress->value() - shown < step) continue;
        shown = progress->value();
        progress->repaint();
    }
    ShowStatus();
    Finish();
}

// On success the surface is cached before it is placed and given its device. On any failure it is
// dropped. LoadFinished is emitted in both cases.
void TfrmLoaderSurface::Finish() {
    if (Status == ssLoaded) {
        if (Cache) Cache->Add(Name, Surface);
        PlaceSurface();
        Surface->SetDevice(Device);
    } else {
        Surface.reset();
    }
    btnload->setEnabled(true);
    Active = false;
    emit LoadFinished(Status);
}

// The surface takes the loader's place in its container, filling it.
void TfrmLoaderSurface::PlaceSurface() {
    // Without a widget or a container, the loader only hides itself.
    QWidget* surface = Surface->Widget();
    QWidget* container = parentWidget();
    if (!surface || !container) {
        hide();
        return;
    }
    surface->setParent(container);
    if (QLayout* layout = container->layout()) {
        layout->addWidget(surface);
    } else {
        surface->setGeometry(container->rect());
    }
    surface->show();
    hide();
}

// Drops the surface only while a load is running, so a surface kept after a successful Finish
// survives a later LoadSurface or destruction.
void TfrmLoaderSurface::CancelLoad() {
    DownloadTimer.stop();
    Download.Abort();
    if (Active) Surface.reset();
    Active = false;
}

// Sets the label only when its text changes.
void TfrmLoaderSurface::ShowStatus() {
    const QString text = FromEngineText(GetStatusText());
    if (nedstatus->text() != text) nedstatus->setText(text);
}
