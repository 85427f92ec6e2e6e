// The privacy and appliance status the shell shows: the privacy status read again whenever the
// engine or voice state changes, the appliance status read once as the shell mounts.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../../native/native';
import type { PrivacyStatus, SparkStatus, StatusView } from './statusView';

export function usePrivacyState(st: StatusView) {
  const [privacy, setPrivacy] = useState<PrivacyStatus | null>(null);
  const [spark, setSpark] = useState<SparkStatus | null>(null);
  const privacyRef = useRef(privacy);
  privacyRef.current = privacy;

  const refreshPrivacy = useCallback(async () => {
    try {
      return await invokeCommand<PrivacyStatus>('get_privacy_status');
    } catch {
      return null;
    }
  }, []);

  useEffect(() => {
    void invokeCommand<SparkStatus>('get_spark_status').then(setSpark, () => undefined);
  }, []);

  const privacyKey = `${st.modelMode}|${st.sidecar?.modelName}|${st.sidecar?.running}|${st.voice?.ready}`;
  useEffect(() => {
    let current = true;
    void refreshPrivacy().then((p) => {
      if (current && p) setPrivacy(p);
    });
    return () => {
      current = false;
    };
  }, [privacyKey, refreshPrivacy]);

  return { privacy, setPrivacy, privacyRef, spark, setSpark, refreshPrivacy };
}

export type PrivacyState = ReturnType<typeof usePrivacyState>;
