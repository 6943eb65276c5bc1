// The device record sent to the web service with sign-in calls.

import type { DeviceInfo } from '../platform';

export interface DeviceRecord {
  id: string;
  name: string;
  os: '10' | '11';
  launcher: string;
}

const MAX_NAME = 40;

/** "11" when the OS version's third part (the build number) is 22,000 or more, else "10". */
export function osGeneration(osVersion: string): '10' | '11' {
  const build = osVersion.split('.')[2];
  if (build === undefined || !/^\d+$/.test(build.trim())) return '10';
  return Number(build) >= 22000 ? '11' : '10';
}

export function deviceRecord(info: DeviceInfo): DeviceRecord {
  return {
    id: info.deviceId,
    // Cut by characters, not UTF-16 units, so a name never ends in half a character.
    name: Array.from(info.deviceName).slice(0, MAX_NAME).join(''),
    os: osGeneration(info.osVersion),
    launcher: info.launcherVersion,
  };
}
