// The host of the signed release endpoint, named in the update texts.
export const RELEASE_HOST = 'releases.stillwend.app';
