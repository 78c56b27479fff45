import { useEffect, useState } from 'react';
import {
  attempt,
  disableAutostart,
  enableAutostart,
  getAppSettings,
  getAppVersion,
  isAutostartEnabled,
  saveAppSettings,
} from '../api';
import { inDialog } from '../dialog';
import { formatLastSaved } from '../format';
import type { ShowDialog } from '../types';

export interface SettingsViewProps {
  showDialog: ShowDialog;
}

interface ShownSettings {
  autostart: boolean;
  startHidden: boolean;
  lastModified: number | null;
}

type Switch = 'autostart' | 'startHidden';

const rows: { title: string; description: string; setting: Switch }[] = [
  {
    title: 'Start with System',
    description: 'Launch Tessel Manager automatically when you log in to your machine.',
    setting: 'autostart',
  },
  {
    title: 'Start Hidden',
    description: 'Minimize to tray on startup without showing the main window.',
    setting: 'startHidden',
  },
];

/** The application's own settings: start with the system, start hidden. */
export default function SettingsView({ showDialog }: SettingsViewProps) {
  const [settings, setSettings] = useState<ShownSettings>({ autostart: false, startHidden: false, lastModified: null });
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [version, setVersion] = useState('');

  useEffect(() => {
    const load = async () => {
      const loaded = await attempt(
        async () => {
          const stored = await getAppSettings();
          // The registration itself is the truth; the file may lag behind it.
          const autostart = await isAutostartEnabled().catch(() => stored.autostart ?? false);
          return { autostart, startHidden: stored.startHidden ?? false, lastModified: stored.lastModified || null };
        },
        {
          show: inDialog(showDialog),
          title: 'Settings Error',
          lead: 'Failed to load application settings: ',
          log: 'Failed to load settings:',
        },
      );
      if (loaded.ok) {
        setSettings(loaded.value);
        try {
          setVersion(await getAppVersion());
        } catch (error) {
          console.error('Failed to get app version:', error);
        }
      }
      setLoading(false);
    };
    load();
  }, [showDialog]);

  const toggleSetting = async (setting: Switch) => {
    const value = !settings[setting];
    const next = { ...settings, [setting]: value };
    setSettings(next);
    setSaving(true);
    const saved = await attempt(
      async () => {
        if (setting === 'autostart') {
          if (value) await enableAutostart();
          else await disableAutostart();
        }
        await saveAppSettings(next);
        // The native side stamps the save; show its time.
        return getAppSettings();
      },
      {
        show: inDialog(showDialog),
        title: 'Save Error',
        lead: 'Failed to save application setting: ',
        log: 'Failed to save setting:',
      },
    );
    if (saved.ok) setSettings((current) => ({ ...current, lastModified: saved.value.lastModified ?? null }));
    else setSettings((current) => ({ ...current, [setting]: !value }));
    setSaving(false);
  };

  if (loading) {
    return <div className="view-container settings-loading">Loading...</div>;
  }

  return (
    <div className="view-container">
      <div className="view-header">
        <h3>Application Settings</h3>
      </div>
      <div className="view-content settings-content">
        <div className="settings-section">
          {rows.map(({ title, description, setting }) => (
            <div key={setting} className="settings-item">
              <div className="settings-text">
                <div className="settings-title">{title}</div>
                <div className="settings-description">{description}</div>
              </div>
              <label className="tessel-switch">
                <input
                  type="checkbox"
                  checked={settings[setting]}
                  disabled={saving}
                  onChange={() => toggleSetting(setting)}
                  aria-label={title}
                />
                <span className="tessel-slider" />
              </label>
            </div>
          ))}
        </div>

        <div className="settings-footer">
          <div className="settings-version">Tessel Manager v{version || '...'}</div>
          <div className="settings-note">Settings are stored locally on your system.</div>
          {settings.lastModified ? (
            <div className="settings-saved">Last saved {formatLastSaved(settings.lastModified)}</div>
          ) : null}
        </div>
      </div>
    </div>
  );
}
