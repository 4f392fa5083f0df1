#pragma once

// TfrmDevicePages: the pane that the main window shows for a device or
// sub-device: its location line, the Monitor sheet with the device's surface
// (or the loader while the surface loads) and the Events sheet. Surfaces,
// once loaded, stay in a cache by description-file name and serve every
// device of that file. GUI thread only.

#include "LoaderSurface.h"

#include <QWidget>

#include <memory>

class QLabel;
class QTabWidget;
class TDeviceNodeBase;
class TfrmEvents;

class TfrmDevicePages : public QWidget {
public:
    // factory: how the loader builds surfaces; empty: device surfaces.
    explicit TfrmDevicePages(QWidget* parent = nullptr, TSurfaceFactory factory = {});
    ~TfrmDevicePages() override;

    // Shows the node's pages; nullptr (anything but a device) hides the pane.
    void SetNode(std::shared_ptr<TDeviceNodeBase> node);

    void FormDblClick() {}
    void m_PagesChange() {}

    QLabel* devlocation = nullptr;
    QTabWidget* m_Pages = nullptr;
    QWidget* TabSheet1 = nullptr;
    QWidget* TabSheet2 = nullptr;

    // Fields.
    TfrmEvents* EventsPane = nullptr; // nullptr while the event display is off
    TSurfaceCache SurfaceCache;
    std::shared_ptr<TDeviceNodeBase> Node;
    TfrmLoaderSurface* Loader = nullptr;

private:
    void FormCreate(TSurfaceFactory factory);
    void FormDestroy();
    // Takes whatever the Monitor sheet shows off it; a surface is detached
    // from its device, a load in progress is given up.
    void ClearMonitorSheet();
    // Puts control on the Monitor sheet, filling it.
    void PlaceOnMonitorSheet(QWidget* control);
};
