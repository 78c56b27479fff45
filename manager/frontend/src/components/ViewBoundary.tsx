import { Component, type ReactNode } from 'react';

export interface ViewBoundaryProps {
  children: ReactNode;
}

interface ViewBoundaryState {
  failed: boolean;
  error: unknown;
}

const describe = (error: unknown) => (error instanceof Error ? error.message : String(error));

/**
 * Holds a view that threw while rendering: the view's place shows what went
 * wrong instead of the whole page going blank, and the page's header (with
 * its way back) stays. React writes the error to the console. `App` gives
 * each view a boundary of its own, so leaving the view starts afresh.
 */
export default class ViewBoundary extends Component<ViewBoundaryProps, ViewBoundaryState> {
  state: ViewBoundaryState = { failed: false, error: null };

  static getDerivedStateFromError(error: unknown): ViewBoundaryState {
    return { failed: true, error };
  }

  private retry = () => this.setState({ failed: false, error: null });

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="view-container" role="alert">
        <div className="view-header">
          <h3>This view could not be shown</h3>
          <button className="btn" onClick={this.retry}>
            Try Again
          </button>
        </div>
        <div className="view-content">
          <p className="empty-state">{describe(this.state.error)}</p>
        </div>
      </div>
    );
  }
}
