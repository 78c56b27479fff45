import { useLayoutEffect, useState, type ChangeEvent, type FormEvent } from 'react';
import { attempt, saveServer } from '../api';
import { inDialog } from '../dialog';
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

/** The record as the form edits it: every input has a value of its kind. */
type FormRecord = ServerRecord & { config_path: string; auto_start: boolean; verbose: boolean };

const blankRecord: FormRecord = {
  id: '',
  name: '',
  path: '',
  config_path: '',
  auto_start: false,
  verbose: false,
};

/** A new record's key: the moment the form opens, in milliseconds, as text. */
const newId = () => String(Date.now());

const textFields: { name: 'name' | 'path' | 'config_path'; label: string; placeholder: string }[] = [
  { name: 'name', label: 'Display Name', placeholder: 'e.g. Production Backend' },
  { name: 'path', label: 'Project Root Path', placeholder: 'C:\\Work\\my-project' },
  { name: 'config_path', label: 'Configuration Filename', placeholder: 'webconfig.toml' },
];

const checkFields: { name: 'auto_start' | 'verbose'; label: string }[] = [
  { name: 'auto_start', label: 'Auto-start server' },
  { name: 'verbose', label: 'Verbose output' },
];

/** Creates, edits or copies a server record. */
export default function ServerForm({ initialData, onSave, onCancel, showDialog }: ServerFormProps) {
  const [record, setRecord] = useState<FormRecord>(blankRecord);

  // Before the first paint, so an edited record never shows an empty form.
  useLayoutEffect(() => {
    if (initialData) {
      // A copy comes without an id; saving it under the empty id would make
      // every later copy replace the earlier one, so it gets a key of its own.
      // A record written by hand may lack its file name (it then saves as
      // the default) or its flags.
      setRecord({
        ...initialData,
        id: initialData.id || newId(),
        config_path: initialData.config_path ?? '',
        auto_start: Boolean(initialData.auto_start),
        verbose: Boolean(initialData.verbose),
      });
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
    const saved = await attempt(() => saveServer(config), {
      show: inDialog(showDialog),
      title: 'Save Error',
      lead: 'Failed to save server configuration: ',
      log: 'Failed to save:',
    });
    if (saved.ok) onSave();
  };

  return (
    <div className="view-container">
      <div className="view-header">
        <h3>{initialData ? 'Edit Server Configuration' : 'Create New Server'}</h3>
      </div>
      <div className="view-content">
        <div className="form-container">
          <form onSubmit={handleSubmit}>
            {textFields.map(({ name, label, placeholder }) => (
              <div className="form-group" key={name}>
                <label htmlFor={name}>{label}</label>
                <input
                  id={name}
                  className="form-input"
                  name={name}
                  value={record[name]}
                  onChange={handleChange}
                  placeholder={placeholder}
                />
              </div>
            ))}

            <div className="checkbox-row">
              {checkFields.map(({ name, label }) => (
                <div className="checkbox-group" key={name}>
                  <input type="checkbox" id={name} name={name} checked={record[name]} onChange={handleChange} />
                  <label htmlFor={name}>{label}</label>
                </div>
              ))}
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
