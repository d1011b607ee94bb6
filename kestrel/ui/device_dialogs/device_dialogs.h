#pragma once
// The dialogs of the configuration objects: device (with its advanced settings), group and tag.
// Each runs modal, applies the checks and messages of its object and, on OK, takes the result
// over into the edit model.
#include <functional>
#include <future>
#include <string>

#include "kestrel/opc/ua_browse/ua_discovery.h"

class QWidget;

namespace kestrel {

class CEditProject;
class CRSDevice;
class CRSGroup;
class CRSTag;

// A new device with its defaults and default name; on OK it joins the project (AddNewDevice).
// The new device, or null on Cancel.
CRSDevice* NewDeviceDialog(QWidget* parent, CEditProject& project);
// An existing device, edited on a copy; on OK the copy is taken over (UpdateDevice). True on OK.
bool EditDeviceDialog(QWidget* parent, CEditProject& project, CRSDevice& device);
// A new group of `device` (its point table loaded first when needed); on OK it joins the device,
// which is marked changed. The new group, or null.
CRSGroup* NewGroupDialog(QWidget* parent, CEditProject& project, CRSDevice& device);
bool EditGroupDialog(QWidget* parent, CRSGroup& group);
// A new tag of `group`; on OK it joins the group, whose device is marked changed.
CRSTag* NewTagDialog(QWidget* parent, CRSGroup& group);
bool EditTagDialog(QWidget* parent, CRSTag& tag);

// What the OPC server selection hands over and gives back: the connection it was opened with,
// and the server chosen (ProgID and CLSID).
struct ServerChoice {
    std::string node, account, password;  // the password in plain text, held only meanwhile
    bool diff_user = false;
    std::string progid, clsid;
};
// Opens the server selection (`alarms`: an alarm-and-event server rather than a data server);
// true when the user chose a server, then `choice` holds it.
using ServerSelect = std::function<bool(QWidget* parent, bool alarms, ServerChoice& choice)>;
// The selection the device dialogs offer from now on; while none is set their "在线选择"
// buttons are disabled.
void SetServerSelection(ServerSelect select);

// Asks a discovery URL for the endpoints of its OPC UA servers, off the main thread.
using EndpointDiscovery = std::function<std::future<UaDiscovery>(std::string discovery_url)>;
// The discovery the device dialogs offer from now on; while none is set their "发现端点" button
// is disabled.
void SetEndpointDiscovery(EndpointDiscovery discovery);

}  // namespace kestrel
