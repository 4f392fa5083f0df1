// The device pages window: location line, Monitor and Events sheets, and
// the cache of loaded surfaces.
//
// Threads: GUI thread only. Ownership: the cache owns the surfaces and the
// form owns the loader; whichever of them the Monitor sheet shows is taken
// off it (parent nullptr) before the sheet could free it.

#include "DevicePages.h"

#include "DeviceSurface.h"
#include "EventSurface.h"
#include "Format.h"
#include "MStruct.h"
#include "UiText.h"
#include "datatree.h"

#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// Installs a vertical layout on owner with the same margin on every side and no spacing; later
// code reaches it through layout(), so each sheet holds a single control that fills it.
QVBoxLayout* FillLayout(QWidget* owner, int margin) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(0);
    return layout;
}

} // namespace

TfrmDevicePages::TfrmDevicePages(QWidget* parent, TSurfaceFactory factory) : QWidget(parent) {
    setObjectName("frmDevicePages");
    FillLayout(this, 0);
    devlocation = new QLabel("Device Location", this);
    devlocation->setObjectName("devlocation");
    m_Pages = new QTabWidget(this);
    m_Pages->setObjectName("m_Pages");
    TabSheet1 = new QWidget;
    TabSheet1->setObjectName("TabSheet1");
    FillLayout(TabSheet1, 0);
    TabSheet2 = new QWidget;
    TabSheet2->setObjectName("TabSheet2");
    m_Pages->addTab(TabSheet1, "Monitor");
    m_Pages->addTab(TabSheet2, "Events");
    layout()->addWidget(devlocation);
    layout()->addWidget(m_Pages);
    // Item 1 is m_Pages, so the location line keeps its natural height and the tabs take all the
    // rest.
    static_cast<QVBoxLayout*>(layout())->setStretch(1, 1);
    connect(m_Pages, &QTabWidget::currentChanged, this, [this] { m_PagesChange(); });
    // Runs after the sheets exist, since it puts the events pane on TabSheet2; an empty factory
    // gives the loader device surfaces.
    FormCreate(factory ? std::move(factory) : DeviceSurfaceFactory());
}

TfrmDevicePages::~TfrmDevicePages() {
    FormDestroy();
}

void TfrmDevicePages::FormCreate(TSurfaceFactory factory) {
    // The loader starts without a parent; it sits on TabSheet1 only while a surface loads, and
    // FormDestroy frees it itself.
    Loader = new TfrmLoaderSurface(std::move(factory));
    Loader->hide();
    // With the event display off, TabSheet2 stays empty and EventsPane stays nullptr, which
    // SetNode checks.
    if (!Config.ShowEvents) return;
    EventsPane = new TfrmEvents(TabSheet2);
    FillLayout(TabSheet2, 4)->addWidget(EventsPane);
    EventsPane->show();
}

void TfrmDevicePages::FormDestroy() {
    SurfaceCache.ForEach([](ISurfaceLoadTarget& surface) {
        QWidget* widget = surface.Widget();
        widget->hide();
        widget->setParent(nullptr);
    });
    // Dropping the cache's shared pointers lets the factory's deleter free each surface once no
    // other holder remains.
    SurfaceCache.Clear();
    delete EventsPane;
    EventsPane = nullptr;
    // A load in progress is given up before its loader is freed.
    Loader->CancelLoad();
    Loader->setParent(nullptr);
    delete Loader;
    Loader = nullptr;
}

void TfrmDevicePages::ClearMonitorSheet() {
    const QList<QWidget*> shown = TabSheet1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* control : shown) {
        // A surface's SetDevice(nullptr) stops its refresh and takes its front page's reads off
        // the poll monitor before it leaves the sheet.
        if (auto* surface = dynamic_cast<TfrmDeviceSurface*>(control)) surface->SetDevice(nullptr);
        if (control == Loader) Loader->CancelLoad();
        control->hide();
        control->setParent(nullptr);
    }
}

void TfrmDevicePages::PlaceOnMonitorSheet(QWidget* control) {
    control->setParent(TabSheet1);
    TabSheet1->layout()->addWidget(control);
}

void TfrmDevicePages::SetNode(std::shared_ptr<TDeviceNodeBase> node) {
    // Runs first, so the old surface lets go of its device before Node changes; the events pane is
    // also given nullptr, so it shows none.
    ClearMonitorSheet();
    Node = std::move(node);
    if (EventsPane) EventsPane->SetNode(Node);
    if (!Node) {
        hide();
        return;
    }
    const std::shared_ptr<THostNode> host = Node->GetHost();
    // Reads as node, host and location, e.g. "N at H on L"; without a host the middle name is
    // empty.
    devlocation->setText(FromEngineText(
        platform::Format("%s at %s on %s", {Node->Name(), host ? host->Name() : std::string(),
                                            Node->GetLocationText()})));
    const std::string name = Node->GetNedFileName();
    // A device whose description file already has a loaded surface reuses it; otherwise the loader
    // takes the sheet and is handed the cache for the load.
    if (const std::shared_ptr<ISurfaceLoadTarget> surface = SurfaceCache.Find(name)) {
        PlaceOnMonitorSheet(surface->Widget());
        surface->SetDevice(Node);
    } else {
        PlaceOnMonitorSheet(Loader);
        Loader->LoadSurface(name, &SurfaceCache, Node);
    }
    show();
    raise();
}
