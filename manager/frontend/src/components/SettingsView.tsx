import type { ShowDialog } from '../types';

export interface SettingsViewProps {
  /** Not used by the view itself: the header's back button leaves it. */
  onClose: () => void;
  showDialog: ShowDialog;
}

/** The application's own settings: start with the system, start hidden. */
export default function SettingsView(_: SettingsViewProps) {
  return (
    <div className="view-container">
      <div className="view-header">
        <h3>Application Settings</h3>
      </div>
      <div className="view-content" />
    </div>
  );
}
