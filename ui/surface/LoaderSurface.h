#pragma once

// The loader form: finds a unit's description file locally or fetches it
// by FTP, has a new surface parse it section by section, and puts the
// finished surface in its own place.

#include "NedFetch.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class TDeviceNodeBase;

// What the loader needs of a surface under construction; the device surface
// implements it with its reader (one section per LoadSection).
class ISurfaceLoadTarget {
public:
    enum class TSectionResult { Handled, NoSection, Failed };

    virtual ~ISurfaceLoadTarget() = default;
    // A load starts: what an earlier load built is cleared, and content (the
    // file's Latin-1 bytes) becomes the stream the sections are read from.
    virtual void BeginLoad(std::string content) = 0;
    // Reads and handles the next section. position: the stream position
    // after it. NoSection: the reader found no further section. A thrown
    // error counts as Failed.
    virtual TSectionResult LoadSection(size_t& position) = 0;
    // The whole file was read: pages, offsets and read runs.
    virtual void FinishLoad() = 0;
    // Frees the stream.
    virtual void EndLoad() = 0;
    virtual QWidget* Widget() = 0;
    // Attaches the surface to its device, which starts its polling.
    virtual void SetDevice(const std::shared_ptr<TDeviceNodeBase>& device) = 0;
};

using TSurfaceFactory = std::function<std::shared_ptr<ISurfaceLoadTarget>()>;

// Loaded surfaces by the name they were asked for, letter case ignored. Its
// owner drops the surfaces before the container that shows them goes.
class TSurfaceCache {
public:
    void Add(const std::string& name, std::shared_ptr<ISurfaceLoadTarget> surface);
    std::shared_ptr<ISurfaceLoadTarget> Find(const std::string& name) const;
    size_t Count() const { return Surfaces.size(); }
    void Clear() { Surfaces.clear(); }
    void ForEach(const std::function<void(ISurfaceLoadTarget&)>& visit) const;

private:
    std::map<std::string, std::shared_ptr<ISurfaceLoadTarget>> Surfaces;
};

class TfrmLoaderSurface : public QWidget {
    Q_OBJECT

public:
    explicit TfrmLoaderSurface(TSurfaceFactory factory, QWidget* parent = nullptr);
    ~TfrmLoaderSurface() override;

    // Starts the load of the device's surface. A download runs on from the
    // event loop's timer; a local file is parsed at once. LoadFinished tells
    // the end either way.
    void LoadSurface(const std::string& name, TSurfaceCache* cache,
                     std::shared_ptr<TDeviceNodeBase> device);
    void btnloadClick();
    // Stops a download in progress and frees the surface it was for.
    void CancelLoad();

    // The load steps.
    SurfaceStatus StartLoad(const std::string& fileName);
    SurfaceStatus DownloadStep();
    SurfaceStatus LoadStep();
    std::string GetStatusText() const { return std::string(::GetStatusText(Status)); }

    SurfaceStatus Status = ssIdle;
    uint32_t FtpFileSize = TFtpDownload::SizeUnknown;
    std::string LocalFileName;
    // The program keeps the defaults; tests point it at their own server.
    TFtpLimits FtpLimits;

    bool Loading() const { return Active; }
    std::shared_ptr<ISurfaceLoadTarget> CurrentSurface() const { return Surface; }

signals:
    void LoadFinished(int status);

private:
    void BuildControls();
    void ShowStatus();
    void LocalLoad(const std::string& path);
    void Fetch(const std::string& fileName, const std::string& safeName);
    void DownloadTick();
    void ParseAll();
    void Finish();
    void PlaceSurface();

    TSurfaceFactory Factory;
    QLabel* nedname = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* nedstatus = nullptr;
    QPushButton* btnload = nullptr;
    QTimer DownloadTimer;
    TFtpDownload Download;

    std::string Name;
    TSurfaceCache* Cache = nullptr;
    std::shared_ptr<TDeviceNodeBase> Device;
    std::string FileName;
    std::shared_ptr<ISurfaceLoadTarget> Surface;
    size_t StreamSize = 0;
    bool Active = false;
};
