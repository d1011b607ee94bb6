#pragma once
// The fields of who may write that every channel dialog shows in a box of its own: read-only,
// the address allow-list (not for a channel that connects outwards) and the writable tag
// prefixes.
class QBoxLayout;
class QCheckBox;
class QDialog;
class QLineEdit;

namespace kestrel {

struct ChannelAccess;

class CAccessFields {
  public:
    // Adds the box to `layout`, filled from `access`; the widgets belong to `dialog`.
    CAccessFields(QDialog& dialog, QBoxLayout& layout, const ChannelAccess& access,
                  bool with_addresses = true);

    // Stores the fields into `access`. False, after telling the user which entry it is, when the
    // allow-list holds something that is not an address range (`access` is left as it was).
    bool Take(ChannelAccess& access) const;

  private:
    QDialog& dialog_;
    QCheckBox* read_only_ = nullptr;
    QLineEdit* allow_ = nullptr;
    QLineEdit* prefixes_ = nullptr;
};

}  // namespace kestrel
