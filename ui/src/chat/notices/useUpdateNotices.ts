// The update notices of the chat screen: the automatic check six seconds after mount, the manual check,
// the sidebar note and the banner of a known update.
import { useCallback, useEffect, useRef, useState } from 'react';
import { checkForAppUpdate, checkForAppUpdateOncePerStart } from '../../update/updateCheck';

export interface KnownUpdate {
  version: string;
  date: string | null;
  body: string | null;
}

export function useUpdateNotices(appVersion: string, airGap: () => boolean) {
  const [known, setKnown] = useState<KnownUpdate | null>(null);
  const [note, setNoteState] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const stop = useRef(false);
  const foundUpToDate = useRef(false);
  const noteTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useRef(true);
  const version = useRef(appVersion);
  version.current = appVersion;
  const airGapRef = useRef(airGap);
  airGapRef.current = airGap;

  const setNote = useCallback((text: string | null, ms = 0) => {
    if (noteTimer.current) clearTimeout(noteTimer.current);
    noteTimer.current = null;
    setNoteState(text);
    if (text && ms > 0) noteTimer.current = setTimeout(() => setNoteState(null), ms);
  }, []);

  useEffect(() => {
    alive.current = true;
    const timer = setTimeout(() => {
      if (stop.current || airGapRef.current()) return;
      void checkForAppUpdateOncePerStart().then((r) => {
        if (!alive.current || stop.current) return;
        if (r.status === 'available') setKnown(r.update);
      });
    }, 6000);
    return () => {
      alive.current = false;
      clearTimeout(timer);
      if (noteTimer.current) clearTimeout(noteTimer.current);
    };
  }, []);

  const checkNow = useCallback(async () => {
    if (checking || dialogOpen) return;
    if (airGapRef.current()) {
      setNote('Blocked by Air-Gap Mode', 4000);
      return;
    }
    stop.current = true;
    setChecking(true);
    setNote(null);
    const r = await checkForAppUpdate();
    if (!alive.current) return;
    setChecking(false);
    if (r.status === 'available') {
      setKnown(r.update);
      setNote(null);
    } else if (r.status === 'up_to_date') {
      setNote(`Up to date (v${version.current})`, 3500);
    } else {
      setNote(r.reason, 5000);
    }
  }, [checking, dialogOpen, setNote]);

  const dismissBanner = useCallback(() => {
    stop.current = true;
    setKnown(null);
  }, []);

  const closeDialog = useCallback(() => {
    setDialogOpen(false);
    if (foundUpToDate.current) {
      foundUpToDate.current = false;
      setKnown(null);
    }
  }, []);

  const onUpToDate = useCallback(() => {
    stop.current = true;
    foundUpToDate.current = true;
    setNote(`Up to date (v${version.current})`, 4000);
  }, [setNote]);

  return { known, note, checking, dialogOpen, openDialog: () => setDialogOpen(true), closeDialog, onUpToDate, checkNow, dismissBanner };
}

// The banner's text after the bold title: the first line of the notes, at most 120 characters.
export function bannerNotes(body: string | null): string | null {
  if (!body) return null;
  return body.split(/\r?\n/)[0].slice(0, 120);
}
