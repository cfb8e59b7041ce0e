"""python3-dbusmock's polkitd template, answering as polkitd does for an
action whose default each test sets per caller uid ("yes", "no" or
"auth_admin", for which an authentication agent answers when the call
allows interaction), and keeping every subject it was asked about."""
import dbus

from dbusmock import MOCK_IFACE
from dbusmock.templates import polkitd
# The stock template's names and methods, all but CheckAuthorization.
from dbusmock.templates.polkitd import (BUS_NAME, MAIN_IFACE, MAIN_OBJ, SYSTEM_BUS,  # noqa: F401
                                         AllowUnknown, RegisterAuthenticationAgent, SetAllowed)

ALLOW_USER_INTERACTION = 1


def load(mock, parameters):
    polkitd.load(mock, parameters)
    mock.rules = {}
    mock.subjects = []
    mock.agent_says_yes = True


@dbus.service.method(MAIN_IFACE, in_signature='(sa{sv})sa{ss}us', out_signature='(bba{ss})')
def CheckAuthorization(self, subject, action_id, _details, flags, _cancellation_id):
    kind, props = subject
    name = str(props.get('name', ''))
    self.subjects.append((str(kind), name, dbus.UInt32(flags)))
    if kind != 'system-bus-name' or action_id not in self.allowed:
        return (False, False, {})
    rule = self.rules.get(int(self.connection.get_unix_user(name)), 'no')
    if rule == 'yes':
        return (True, False, {})
    if rule == 'auth_admin':
        if flags & ALLOW_USER_INTERACTION and self.agent_says_yes:
            return (True, False, {})
        return (False, True, {})
    return (False, False, {})


@dbus.service.method(MOCK_IFACE, in_signature='us', out_signature='')
def SetRule(self, uid, rule):
    self.rules[int(uid)] = str(rule)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ssu)')
def TakeSubjects(self):
    taken, self.subjects = self.subjects, []
    return taken
