// Entry of the page's script: renders the main window into the root element.
import { render } from 'preact';
import { App } from './App';
import './style.css';

render(<App />, document.getElementById('app')!);
