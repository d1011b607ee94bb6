#pragma once
// The edit commands of the project: creating, changing and removing devices, groups and tags.
// Each keeps the edit model, its modified marks and the device files in step; the window asks
// the questions, runs the dialogs and shows the results, and writes or deletes nothing itself.
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

class CEditProject;
class CRSDevice;
class CRSGroup;
class CRSTag;
class IBaseGroup;
class IBaseTag;

// Reads the device's point table when it is not read yet. Changing the device or adding a group
// needs it first, so that reading it later does not undo the change. 0, or the load's result.
int EnsurePointTable(CEditProject& project, CRSDevice& device);

// Drops the changes of the device's point table: it is read again from its file (its group
// objects are new). 0, or the load's result.
int RevertPointTable(CEditProject& project, CRSDevice& device);

// Drops the changes of one group: it is read again from the device's point table file, in a new
// object at the same place; a group the file does not have goes. The other groups keep their
// changes (the device stays marked unsaved). Returns the group read again, or null.
CRSGroup* RevertGroup(CRSGroup& group);

// A device the device dialog made joins the project. A directory taken over with its point table
// keeps it (read when the device is opened); otherwise the device starts with an empty table,
// to be written at the next save (it also holds the advanced settings). The project is marked
// modified, the device's _inf.xml and the project list are written. `info_result` is the result
// of writing _inf.xml (0 when written).
CRSDevice* AddNewDevice(CEditProject& project, std::unique_ptr<CRSDevice> device, int& info_result);
// Takes the settings and the name of `edited` (the dialog's copy) over into `device` (its
// directory keeps its name), marks it and the project changed and writes its _inf.xml; returns
// that write's result.
int UpdateDevice(CEditProject& project, CRSDevice& device, const CRSDevice& edited);

enum class DeviceFiles { kKeep, kDelete };
// Removes the device from the project and writes the project list. With kDelete its folder goes
// too, but only when it lies inside the project directory: the path comes from the project list,
// and a damaged or foreign list must not name any other folder. 0, or -1 when the folder was to
// go and did not (logged).
int RemoveDevice(CEditProject& project, CRSDevice& device, DeviceFiles files);

// A group the group dialog made joins its device, which is marked changed.
CRSGroup* AddGroup(CRSDevice& device, std::unique_ptr<IBaseGroup> group);
// The group's settings were changed in place (its dialog): its device is marked changed.
void GroupChanged(CRSGroup& group);
// Deletes the group; its device is marked changed.
void RemoveGroup(CRSGroup& group);

// A tag the tag dialog made joins its group, whose device is marked changed.
CRSTag* AddTag(CRSGroup& group, std::unique_ptr<IBaseTag> tag);
// The tag was changed in place: the group's name index follows, the device is marked changed.
void TagChanged(CRSTag& tag);

}  // namespace kestrel
