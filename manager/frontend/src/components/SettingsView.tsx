import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import { formatLastSaved } from '../format';
import type { AppSettings, ShowDialog } from '../types';

export interface SettingsViewProps {
  /** Not used by the view itself: the header's back button leaves it. */
  onClose: () => void;
  showDialog: ShowDialog;
}

// The shell's own plugin commands: logon start and the application's version.
const isAutostartEnabled = () => invoke<boolean>('plugin:autostart|is_enabled');
const enableAutostart = () => invoke<void>('plugin:autostart|enable');
const disableAutostart = () => invoke<void>('plugin:autostart|disable');
const getAppVersion = () => invoke<string>('plugin:app|version');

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
      try {
        const stored = await invoke<AppSettings>('get_app_settings');
        let autostart: boolean;
        try {
          // The registration itself is the truth; the file may lag behind it.
          autostart = await isAutostartEnabled();
        } catch {
          autostart = stored.autostart ?? false;
        }
        setSettings({
          autostart,
          startHidden: stored.startHidden ?? false,
          lastModified: stored.lastModified || null,
        });
        try {
          setVersion(await getAppVersion());
        } catch (error) {
          console.error('Failed to get app version:', error);
        }
      } catch (error) {
        console.error('Failed to load settings:', error);
        showDialog({
          title: 'Settings Error',
          message: `Failed to load application settings: ${error}`,
          type: 'error',
        });
      } finally {
        setLoading(false);
      }
    };
    load();
  }, [showDialog]);

  const toggleSetting = async (setting: Switch) => {
    const value = !settings[setting];
    const next = { ...settings, [setting]: value };
    setSettings(next);
    setSaving(true);
    try {
      if (setting === 'autostart') {
        if (value) await enableAutostart();
        else await disableAutostart();
      }
      await invoke('save_app_settings', { settings: next });
      // The native side stamps the save; show its time.
      const saved = await invoke<AppSettings>('get_app_settings');
      setSettings((current) => ({ ...current, lastModified: saved.lastModified ?? null }));
    } catch (error) {
      console.error('Failed to save setting:', error);
      showDialog({
        title: 'Save Error',
        message: `Failed to save application setting: ${error}`,
        type: 'error',
      });
      setSettings((current) => ({ ...current, [setting]: !value }));
    } finally {
      setSaving(false);
    }
  };

  if (loading) {
    return (
      <div className="view-container" style={{ padding: 24 }}>
        Loading...
      </div>
    );
  }

  return (
    <div className="view-container">
      <div className="view-header">
        <h3>Application Settings</h3>
      </div>
      <div className="view-content" style={{ maxWidth: 600, margin: '0 auto', width: '100%' }}>
        <div className="settings-section" style={{ marginTop: 12 }}>
          {rows.map(({ title, description, setting }) => (
            <div
              key={setting}
              className="settings-item"
              style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', marginBottom: 32 }}
            >
              <div style={{ paddingRight: 24 }}>
                <div style={{ fontWeight: 700, fontSize: 15, color: 'var(--text-primary)', marginBottom: 4 }}>{title}</div>
                <div style={{ fontSize: 13, color: 'var(--text-secondary)', lineHeight: 1.5 }}>{description}</div>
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

        <div
          style={{
            marginTop: 48,
            paddingTop: 24,
            borderTop: '1px solid var(--border-color)',
            color: 'var(--text-secondary)',
            fontSize: 12,
            textAlign: 'center',
          }}
        >
          <div style={{ fontWeight: 600 }}>Tessel Manager v{version || '...'}</div>
          <div style={{ marginTop: 4 }}>Settings are stored locally on your system.</div>
          {settings.lastModified ? (
            <div
              style={{
                marginTop: 16,
                color: 'var(--success-color)',
                fontWeight: 700,
                textTransform: 'uppercase',
                letterSpacing: '0.05em',
              }}
            >
              Last saved {formatLastSaved(settings.lastModified)}
            </div>
          ) : null}
        </div>
      </div>
    </div>
  );
}
