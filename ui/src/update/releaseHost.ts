// The host of the signed release endpoint, named in the update texts: the one the native side was built
// with (STILLWEND_RELEASE_HOST, handed to this build by CMake as VITE_STILLWEND_RELEASE_HOST). Only a
// plain DNS host name is taken; anything else (unset, a URL, a port, markup) leaves the default.
export const DEFAULT_RELEASE_HOST = 'releases.stillwend.app';

const LABEL = '[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?';
const HOST_NAME = new RegExp(`^${LABEL}(?:\\.${LABEL})*$`, 'i');

export function releaseHostFrom(value: unknown): string {
  if (typeof value !== 'string' || value.length > 253 || !HOST_NAME.test(value)) return DEFAULT_RELEASE_HOST;
  return value.toLowerCase();
}

export const RELEASE_HOST = releaseHostFrom(import.meta.env.VITE_STILLWEND_RELEASE_HOST);
