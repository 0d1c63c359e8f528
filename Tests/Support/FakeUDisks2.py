'''A stand-in for the desktop's disk service (udisks2) as a python3-dbusmock template.

dbusmock has no template for it, so this one builds the few objects the program reads under the
generic object manager: for each card of the "cards" parameter a block device with a file system
mounted at the card's mount point, and its drive.

    cards: [{"name": "sdb", "mount_point": "/.../Volumes/CARD", "ejectable": false,
             "can_power_off": true, "removable": true,
             "unmount_error": "", "drive_error": ""}, ...]
    calls: a file that receives one line per method called, "<Method> <object path>"

Unmount runs umount(8) on the mount point (the test's own mount, in its mount namespace) and
answers org.freedesktop.UDisks2.Error.DeviceBusy when that fails; "unmount_error" and
"drive_error" make Unmount, Eject and PowerOff answer that error name instead.
'''

import subprocess

import dbus

from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.UDisks2'
MAIN_OBJ = '/org/freedesktop/UDisks2'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

BLOCK = 'org.freedesktop.UDisks2.Block'
FILESYSTEM = 'org.freedesktop.UDisks2.Filesystem'
DRIVE = 'org.freedesktop.UDisks2.Drive'


def _bytes(text):
    return dbus.Array([dbus.Byte(b) for b in text.encode() + b'\0'], signature='y')


def load(mock, parameters):
    calls = parameters.get('calls', '')

    def record(method, path):
        if calls:
            with open(calls, 'a', encoding='utf-8') as out:
                out.write(f'{method} {path}\n')

    for card in parameters.get('cards', []):
        name = card['name']
        block_path = f'/org/freedesktop/UDisks2/block_devices/{name}'
        drive_path = f'/org/freedesktop/UDisks2/drives/{name}_drive'
        mount_point = card['mount_point']

        mock.AddObject(drive_path, DRIVE, {
            'Ejectable': dbus.Boolean(card.get('ejectable', False)),
            'CanPowerOff': dbus.Boolean(card.get('can_power_off', True)),
            'Removable': dbus.Boolean(card.get('removable', True)),
            'MediaRemovable': dbus.Boolean(card.get('removable', True)),
        }, [])
        drive = mockobject.objects[drive_path]

        mock.AddObject(block_path, BLOCK, {
            'Device': _bytes(f'/dev/{name}1'),
            'Drive': dbus.ObjectPath(drive_path),
        }, [])
        block = mockobject.objects[block_path]
        block.AddProperties(FILESYSTEM, {
            'MountPoints': dbus.Array([_bytes(mount_point)], signature='ay'),
        })

        def unmount(self, _options, card=card, block_path=block_path, mount_point=mount_point):
            record('Unmount', block_path)
            if card.get('unmount_error'):
                raise dbus.exceptions.DBusException('refused on request', name=card['unmount_error'])
            done = subprocess.run(['umount', mount_point], capture_output=True, text=True, check=False)
            if done.returncode != 0:
                raise dbus.exceptions.DBusException(
                    f'Error unmounting {mount_point}: {done.stderr.strip()}',
                    name='org.freedesktop.UDisks2.Error.DeviceBusy')
            self.UpdateProperties(FILESYSTEM, {'MountPoints': dbus.Array([], signature='ay')})

        def drive_action(method, card=card, drive_path=drive_path):
            def action(self, _options):
                record(method, drive_path)
                if card.get('drive_error'):
                    raise dbus.exceptions.DBusException('refused on request', name=card['drive_error'])
            return action

        block.AddMethod(FILESYSTEM, 'Unmount', 'a{sv}', '', unmount)
        drive.AddMethod(DRIVE, 'Eject', 'a{sv}', '', drive_action('Eject'))
        drive.AddMethod(DRIVE, 'PowerOff', 'a{sv}', '', drive_action('PowerOff'))
