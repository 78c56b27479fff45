import { useEffect, useState, type ChangeEvent, type FormEvent } from 'react';
import { invoke } from '../bridge';
import type { ServerRecord, ShowDialog } from '../types';
import { ArrowLeftIcon, CheckIcon } from './Icons';

export interface ServerFormProps {
  /** The record to edit or a copy of one; null for a new server. */
  initialData: ServerRecord | null;
  /** Called after a successful save. */
  onSave: () => void;
  onCancel: () => void;
  showDialog: ShowDialog;
}

const blankRecord: ServerRecord = {
  id: '',
  name: '',
  path: '',
  config_path: '',
  auto_start: false,
  verbose: false,
};

/** A new record's key: the moment the form opens, in milliseconds, as text. */
const newId = () => String(Date.now());

const checkLabelStyle = { marginBottom: 0, cursor: 'pointer', fontWeight: 600, fontSize: 11 } as const;

/** Creates, edits or copies a server record. */
export default function ServerForm({ initialData, onSave, onCancel, showDialog }: ServerFormProps) {
  const [record, setRecord] = useState<ServerRecord>(blankRecord);

  useEffect(() => {
    if (initialData) {
      // A copy comes without an id; saving it under the empty id would make
      // every later copy replace the earlier one, so it gets a key of its own.
      setRecord({ ...initialData, id: initialData.id || newId(), verbose: Boolean(initialData.verbose) });
    } else {
      setRecord((current) => ({ ...current, id: newId() }));
    }
  }, [initialData]);

  const handleChange = (event: ChangeEvent<HTMLInputElement>) => {
    const { name, type, checked, value } = event.target;
    setRecord((current) => ({ ...current, [name]: type === 'checkbox' ? checked : value }));
  };

  const handleSubmit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (!record.name || !record.path) {
      showDialog({
        title: 'Validation Error',
        message: 'Name and Path are required to save a server configuration.',
        type: 'error',
      });
      return;
    }
    const config = { ...record };
    if (!config.config_path.trim()) config.config_path = 'webconfig.toml';
    try {
      await invoke('save_server', { config });
      onSave();
    } catch (error) {
      console.error('Failed to save:', error);
      showDialog({
        title: 'Save Error',
        message: `Failed to save server configuration: ${error}`,
        type: 'error',
      });
    }
  };

  return (
    <div className="view-container">
      <div className="view-header">
        <h3>{initialData ? 'Edit Server Configuration' : 'Create New Server'}</h3>
      </div>
      <div className="view-content">
        <div className="form-container">
          <form onSubmit={handleSubmit}>
            <div className="form-group">
              <label htmlFor="name">Display Name</label>
              <input
                id="name"
                className="form-input"
                name="name"
                value={record.name}
                onChange={handleChange}
                placeholder="e.g. Production Backend"
              />
            </div>
            <div className="form-group">
              <label htmlFor="path">Project Root Path</label>
              <input
                id="path"
                className="form-input"
                name="path"
                value={record.path}
                onChange={handleChange}
                placeholder="C:\Work\my-project"
              />
            </div>
            <div className="form-group">
              <label htmlFor="config_path">Configuration Filename</label>
              <input
                id="config_path"
                className="form-input"
                name="config_path"
                value={record.config_path}
                onChange={handleChange}
                placeholder="webconfig.toml"
              />
            </div>

            <div style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: 16, marginBottom: 16 }}>
              <div className="checkbox-group" style={{ marginBottom: 0 }}>
                <input
                  type="checkbox"
                  id="auto_start"
                  name="auto_start"
                  checked={record.auto_start}
                  onChange={handleChange}
                />
                <label htmlFor="auto_start" style={checkLabelStyle}>
                  Auto-start server
                </label>
              </div>
              <div className="checkbox-group" style={{ marginBottom: 0 }}>
                <input type="checkbox" id="verbose" name="verbose" checked={record.verbose} onChange={handleChange} />
                <label htmlFor="verbose" style={checkLabelStyle}>
                  Verbose output
                </label>
              </div>
            </div>

            <div className="form-actions">
              <button type="button" className="btn" onClick={onCancel}>
                <ArrowLeftIcon size={14} /> Cancel
              </button>
              <button type="submit" className="btn btn-primary">
                <CheckIcon size={14} /> {initialData ? 'Save Changes' : 'Create Server'}
              </button>
            </div>
          </form>
        </div>
      </div>
    </div>
  );
}
